#include "cli/media/video_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "cli/cli_error.h"
#include "cli/interrupt.h"
#include "cli/media/rotation.h"
#include "cli/media/stream_lossless.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace pelloran {

namespace {

int StopOnInterrupt(void *) { return InterruptSignal() != 0 ? 1 : 0; }

// Whether `path` is an MP4 or MOV file without its index: it starts with an
// "ftyp" box, and its top-level boxes hold no "moov" as far as they go. A
// recording stopped by a crash or a full disk leaves its frames in "mdat"
// and never writes the index that finds them.
bool Mp4WithoutIndex(const std::string &path) {
  // Opening a pipe again could wait for a writer that is gone.
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  const std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(std::fopen(path.c_str(), "rb"),
                                                              std::fclose);
  if (!file) return false;
  if (std::fseek(file.get(), 0, SEEK_END) != 0) return false;
  const int64_t fileSize = ftello(file.get());
  constexpr int kMostBoxes = 4096;
  bool fileType = false;
  int64_t at = 0;
  for (int box = 0; box < kMostBoxes && at + 8 <= fileSize; ++box) {
    unsigned char header[16];
    if (fseeko(file.get(), at, SEEK_SET) != 0 || std::fread(header, 1, 8, file.get()) != 8) {
      return false;
    }
    const std::string type(reinterpret_cast<const char *>(header + 4), 4);
    if (box == 0 && type != "ftyp") return false;
    if (type == "moov") return false;
    fileType = true;
    uint64_t size = 0;
    for (int byte = 0; byte < 4; ++byte) size = size << 8 | header[byte];
    // 1: a 64-bit size follows; 0: the box runs to the end of the file.
    if (size == 1) {
      if (std::fread(header + 8, 1, 8, file.get()) != 8) break;
      size = 0;
      for (int byte = 8; byte < 16; ++byte) size = size << 8 | header[byte];
    }
    if (size == 0 || size < 8 || size > static_cast<uint64_t>(fileSize - at)) break;
    at += static_cast<int64_t>(size);
  }
  return fileType;
}

const AVPixFmtDescriptor *Descriptor(int format) {
  return av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
}

bool IsRgb(const AVPixFmtDescriptor *descriptor) {
  return descriptor != nullptr && (descriptor->flags & AV_PIX_FMT_FLAG_RGB) != 0;
}

// YUV samples need the matrix and range they were made with to come back as
// the colours they stood for.
void SetSourceColorimetry(SwsContext *scaler, const AVFrame &frame) {
  int *inverseTable = nullptr, *table = nullptr;
  int sourceRange = 0, targetRange = 0, brightness = 0, contrast = 0, saturation = 0;
  if (sws_getColorspaceDetails(scaler, &inverseTable, &sourceRange, &table, &targetRange,
                               &brightness, &contrast, &saturation) < 0) {
    return;
  }
  const AVColorRange range =
      KnownOr(frame.color_range, AVCOL_RANGE_NB, av_color_range_name, AVCOL_RANGE_UNSPECIFIED);
  if (range == AVCOL_RANGE_JPEG) sourceRange = 1;
  if (range == AVCOL_RANGE_MPEG) sourceRange = 0;
  const AVColorSpace matrix =
      KnownOr(frame.colorspace, AVCOL_SPC_NB, av_color_space_name, AVCOL_SPC_UNSPECIFIED);
  sws_setColorspaceDetails(scaler, SwsCoefficients(matrix), sourceRange, table, 1, brightness,
                           contrast, saturation);
}

// Codecs that can be either are taken as lossy unless the stream's own
// headers prove lossless coding (as the lossless H.264 that .mp4 output uses).
bool IsLossy(const AVCodecDescriptor *descriptor, const AVCodecParameters &parameters) {
  // FFmpeg's descriptors do not mark HEVC as able to be lossless.
  if (parameters.codec_id == AV_CODEC_ID_H264 || parameters.codec_id == AV_CODEC_ID_HEVC) {
    return !StreamProvenLossless(parameters);
  }
  return descriptor != nullptr && (descriptor->props & AV_CODEC_PROP_LOSSY) != 0;
}

// One decoding thread: FFmpeg reports the reader's damage on the caller's
// thread, where readers running on other threads at the same time do not see it.
bool OwnThread(const VideoReaderOptions &options) { return options.decoderThreads == 1; }

}  // namespace

AvCodecContextPtr OpenVideoDecoder(const AVCodecParameters &parameters, AVRational timeBase,
                                   const VideoReaderOptions &options, const std::string &path,
                                   bool quiet) {
  const AVCodec *codec = avcodec_find_decoder(parameters.codec_id);
  if (codec == nullptr) throw CliError(path + ": FFmpeg has no decoder for its video");
  AvCodecContextPtr decoder(avcodec_alloc_context3(codec));
  if (!decoder) throw std::bad_alloc();
  int result = avcodec_parameters_to_context(decoder.get(), &parameters);
  if (result >= 0) {
    decoder->pkt_timebase = timeBase;
    decoder->thread_count = options.decoderThreads;
    // Decoders check this before allocating a frame, so a stream that changes
    // its frame size part-way cannot make them allocate beyond the limit.
    decoder->max_pixels = options.maxFramePixels;
    decoder->err_recognition |= AV_EF_CRCCHECK;
    // Frame threads copy the context, this with it.
    if (quiet) decoder->log_level_offset = AV_LOG_DEBUG - AV_LOG_ERROR;
    result = avcodec_open2(decoder.get(), codec, nullptr);
  }
  if (result < 0) {
    throw CliError(path + ": cannot open the " + codec->name + " decoder (" + AvErrorText(result) +
                   ")");
  }
  return decoder;
}

VideoReader::VideoReader(const std::string &path, const VideoReaderOptions &options)
    : path_(path), options_(options) {
  // The destructor does not run for a constructor that throws.
  try {
    info_ = Open();
  } catch (...) {
    Close();
    throw;
  }
}

VideoReader::~VideoReader() { Close(); }

void VideoReader::Close() {
  decoder_.reset();
  avformat_close_input(&format_);
}

VideoInfo VideoReader::Open() {
  const std::string &path = path_;
  VideoInfo info;
  InstallFfmpegLogCapture();
  format_ = avformat_alloc_context();
  if (format_ == nullptr) throw std::bad_alloc();
  format_->interrupt_callback.callback = StopOnInterrupt;
  // Only local files: a playlist or reference file cannot make FFmpeg reach out.
  AVDictionary *options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  // The file: prefix keeps a name with a colon from being read as a protocol.
  int result = avformat_open_input(&format_, ("file:" + path).c_str(), nullptr, &options);
  av_dict_free(&options);
  if (result < 0) {
    ThrowIfInterrupted();
    if (Mp4WithoutIndex(path)) {
      throw CliError(path +
                     ": an MP4 or MOV file without its index (no moov box), as a recording "
                     "stopped by a crash leaves it: its frames cannot be found (recording to "
                     ".mkv keeps what was written)");
    }
    throw CliError(path + ": not a PNG image or a video FFmpeg can read (" + AvErrorText(result) +
                   ")");
  }
  result = avformat_find_stream_info(format_, nullptr);
  ThrowIfInterrupted();
  if (result < 0) throw CliError(path + ": cannot read its streams (" + AvErrorText(result) + ")");

  const AVCodec *codec = nullptr;
  videoStream_ = av_find_best_stream(format_, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (videoStream_ == AVERROR_DECODER_NOT_FOUND) {
    throw CliError(path + ": FFmpeg has no decoder for its video");
  }
  if (videoStream_ < 0 ||
      (format_->streams[videoStream_]->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0) {
    throw CliError(path + ": not a PNG image or a video (no video stream found)");
  }
  const AVStream *stream = format_->streams[videoStream_];
  const AVCodecParameters *parameters = stream->codecpar;
  if (parameters->width <= 0 || parameters->height <= 0) {
    throw CliError(path + ": its video has no frame size");
  }
  if (!PictureSizeAllowed(parameters->width, parameters->height) ||
      int64_t{parameters->width} * parameters->height > options_.maxFramePixels) {
    throw CliError(path + ": frames of " + std::to_string(parameters->width) + "x" +
                   std::to_string(parameters->height) + " pixels are too large");
  }

  decoder_ = OpenVideoDecoder(*parameters, stream->time_base, options_, path);

  const AVPixFmtDescriptor *pixels = Descriptor(parameters->format);
  const AVCodecDescriptor *codecDescriptor = avcodec_descriptor_get(parameters->codec_id);
  info.width = parameters->width;
  info.height = parameters->height;
  info.alpha = pixels != nullptr && (pixels->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
  info.timeBase = stream->time_base;
  info.frameRate = stream->avg_frame_rate.num > 0 ? stream->avg_frame_rate : stream->r_frame_rate;
  info.sampleAspectRatio = parameters->sample_aspect_ratio;
  info.codecName = codecDescriptor != nullptr ? codecDescriptor->name : codec->name;
  info.pixelFormatName = pixels != nullptr ? pixels->name : "unknown";
  info.lossy = IsLossy(codecDescriptor, *parameters);
  info.chromaSubsampled = pixels != nullptr && !IsRgb(pixels) && pixels->nb_components >= 3 &&
                          (pixels->log2_chroma_w > 0 || pixels->log2_chroma_h > 0);
  info.deeperThan8Bits = pixels != nullptr && pixels->comp[0].depth > 8;
  info.colorPrimaries = KnownOr(parameters->color_primaries, AVCOL_PRI_NB, av_color_primaries_name,
                                AVCOL_PRI_UNSPECIFIED);
  info.colorTransfer =
      KnownOr(parameters->color_trc, AVCOL_TRC_NB, av_color_transfer_name, AVCOL_TRC_UNSPECIFIED);
  info.yuv = pixels != nullptr && !IsRgb(pixels) && pixels->nb_components >= 3;
  if (info.yuv) {
    info.yuvMatrix =
        KnownOr(parameters->color_space, AVCOL_SPC_NB, av_color_space_name, AVCOL_SPC_UNSPECIFIED);
    info.yuvRange = KnownOr(parameters->color_range, AVCOL_RANGE_NB, av_color_range_name,
                            AVCOL_RANGE_UNSPECIFIED);
    // The "J" formats are full range whatever the file says.
    if (info.pixelFormatName.rfind("yuvj", 0) == 0) info.yuvRange = AVCOL_RANGE_JPEG;
  }
  if (stream->nb_frames > 0) {
    info.frameCount = stream->nb_frames;
    info.frameCountExact = true;
  } else if (info.frameRate.num > 0) {
    const int64_t duration = stream->duration != AV_NOPTS_VALUE
                                 ? av_rescale_q(stream->duration, stream->time_base, AV_TIME_BASE_Q)
                                 : format_->duration;
    if (duration > 0) {
      info.frameCount = av_rescale_q(duration, AV_TIME_BASE_Q, av_inv_q(info.frameRate));
    }
  }

  info.videoStart = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
  info.fileStart = format_->start_time != AV_NOPTS_VALUE ? format_->start_time : 0;
  if (format_->duration > 0) {
    info.duration = format_->duration;
  } else if (stream->duration > 0) {
    info.duration = av_rescale_q(stream->duration, stream->time_base, AV_TIME_BASE_Q);
  }
  // Raw streams carry no timestamps of their own: a seek there cannot land on a known frame.
  info.seekable = (format_->iformat->flags & AVFMT_NOTIMESTAMPS) == 0 && format_->pb != nullptr &&
                  (format_->pb->seekable & AVIO_SEEKABLE_NORMAL) != 0;

  packet_ = MakePacket();
  decoded_ = MakeFrame();
  pixelFormat_ = static_cast<AVPixelFormat>(parameters->format);
  info.chromaLocation = KnownOr(parameters->chroma_location, AVCHROMA_LOC_NB,
                                av_chroma_location_name, AVCHROMA_LOC_UNSPECIFIED);
  info.fieldOrder =
      parameters->field_order >= AV_FIELD_UNKNOWN && parameters->field_order <= AV_FIELD_BT
          ? parameters->field_order
          : AV_FIELD_UNKNOWN;
  info.rotation = DisplayRotation(*stream);
  if (!options_.keepYuvFrames) {
    image_ = RgbImage(info.displayWidth(), info.displayHeight(), info.alpha ? 4 : 3);
  }
  // Probing decodes a little and may log harmless complaints; damage counts from here on.
  ClearInputDamage(OwnThread(options_));
  return info;
}

void VideoReader::ThrowDamaged(const std::string &reason) const {
  // A picture's demuxer reads one image file.
  const std::string demuxer = format_->iformat->name;
  const bool picture =
      demuxer == "image2" || (demuxer.size() > 5 && demuxer.rfind("_pipe") == demuxer.size() - 5);
  if (picture) throw CliError(path_ + ": damaged or truncated picture (" + reason + ")");
  throw CliError(path_ + ": damaged or truncated video after " + std::to_string(framesDecoded_) +
                 " frame(s) (" + reason + ")");
}

void VideoReader::Damaged(const std::string &reason) {
  if (!options_.passOverDamage || (framesSinceSeek_ == 0 && !fromStart_)) ThrowDamaged(reason);
  if (damage_.empty()) {
    damage_ = "after " + std::to_string(framesDecoded_) + " frame(s) (" + reason + ")";
  }
}

VideoReader::Item VideoReader::Next() {
  av_packet_unref(packet_.get());
  for (;;) {
    ThrowIfInterrupted();
    const std::string damage = TakeInputDamage(OwnThread(options_));
    if (!damage.empty()) Damaged(damage);

    int result =
        videoStopped_ ? AVERROR(EAGAIN) : avcodec_receive_frame(decoder_.get(), decoded_.get());
    if (result == 0) {
      const AVFrame &frame = *decoded_;
      if (log_ != nullptr) log_->Received(frame.best_effort_timestamp);
      ++framesReceived_;
      if (options_.passOverDamage && (framesSinceSeek_ > 0 || fromStart_) &&
          (frame.decode_error_flags != 0 || (frame.flags & AV_FRAME_FLAG_CORRUPT) != 0)) {
        Damaged("frame " + std::to_string(framesDecoded_) + " decoded with errors");
        av_frame_unref(decoded_.get());
        continue;
      }
      ConvertFrame();
      ++framesSinceSeek_;
      return Item::kFrame;
    }
    if (result == AVERROR_EOF) {
      if (format_->pb != nullptr && format_->pb->error < 0) {
        Damaged(AvErrorText(format_->pb->error));
      }
      return Item::kEnd;
    }
    // A decoding error belongs to a packet sent: the next packet goes on.
    if (result != AVERROR(EAGAIN)) Damaged(AvErrorText(result));
    if (!released_.empty()) {
      SendToDecoder(released_.front().get());
      released_.pop_front();
      continue;
    }
    if (endOfInput_ && videoStopped_) return Item::kEnd;
    if (endOfInput_ && !drained_) {
      if (log_ != nullptr) log_->Sent(nullptr);
      avcodec_send_packet(decoder_.get(), nullptr);
      drained_ = true;
      continue;
    }
    if (endOfInput_) {
      Damaged("decoder stalled");
      return Item::kEnd;
    }

    result = av_read_frame(format_, packet_.get());
    if (result == AVERROR_EOF) {
      endOfInput_ = true;
      ReleaseHeld();
      continue;
    }
    if (result < 0) {
      ThrowIfInterrupted();
      // Nothing more can be read: what the decoder holds still comes out.
      Damaged(AvErrorText(result));
      endOfInput_ = true;
      ReleaseHeld();
      continue;
    }
    if ((packet_->flags & AV_PKT_FLAG_CORRUPT) != 0) Damaged("corrupt packet");
    if (packet_->stream_index != videoStream_) return Item::kPacket;
    if (videoStopped_) {
      av_packet_unref(packet_.get());
    } else if (holdUntil_ != AV_NOPTS_VALUE) {
      Hold();
    } else {
      SendToDecoder(packet_.get());
    }
  }
}

void VideoReader::SendToDecoder(AVPacket *packet) {
  if (startedAt_ != AV_NOPTS_VALUE) {
    const int64_t time = PacketTime(*packet);
    if ((packet->flags & AV_PKT_FLAG_KEY) != 0 && time != startedAt_) {
      startedAt_ = AV_NOPTS_VALUE;
    } else if (time != AV_NOPTS_VALUE && time < startedAt_) {
      av_packet_unref(packet);
      return;
    }
  }
  if (log_ != nullptr) log_->Sent(packet);
  const int result = avcodec_send_packet(decoder_.get(), packet);
  av_packet_unref(packet);
  if (result < 0 && result != AVERROR(EAGAIN)) Damaged(AvErrorText(result));
}

int64_t VideoReader::PacketTime(const AVPacket &packet) {
  return packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
}

void VideoReader::Hold() {
  const int64_t time = PacketTime(*packet_);
  const bool keyframe = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
  const bool past = time != AV_NOPTS_VALUE && time > holdUntil_;
  // Decoding starts at a keyframe: the last one at or before the target (or
  // the one before that), or the first after it where a seek landed late.
  if (keyframe && !past) {
    const size_t keep = holdKeyframes_ > 1 ? lastKeyframe_ : held_.size();
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(keep));
    lastKeyframe_ = held_.size();
  }
  if (keyframe || !held_.empty()) {
    AvPacketPtr packet = MakePacket();
    av_packet_move_ref(packet.get(), packet_.get());
    held_.push_back(std::move(packet));
  } else {
    av_packet_unref(packet_.get());
  }
  if (past && !held_.empty()) ReleaseHeld();
}

void VideoReader::ReleaseHeld() {
  if (!held_.empty()) startedAt_ = PacketTime(*held_.front());
  for (AvPacketPtr &packet : held_) released_.push_back(std::move(packet));
  held_.clear();
  lastKeyframe_ = 0;
  holdUntil_ = AV_NOPTS_VALUE;
}

void VideoReader::ForgetPackets() {
  held_.clear();
  released_.clear();
  lastKeyframe_ = 0;
  holdUntil_ = AV_NOPTS_VALUE;
  startedAt_ = AV_NOPTS_VALUE;
}

bool VideoReader::KeyframesUpTo(int64_t pts, int wanted) {
  for (int found = 0;;) {
    const int result = av_read_frame(format_, packet_.get());
    if (result < 0) {
      ThrowIfInterrupted();
      return false;
    }
    const bool keyframe =
        packet_->stream_index == videoStream_ && (packet_->flags & AV_PKT_FLAG_KEY) != 0;
    const int64_t time = PacketTime(*packet_);
    av_packet_unref(packet_.get());
    if (!keyframe) continue;
    if (time == AV_NOPTS_VALUE || time > pts) return false;
    if (++found == wanted) return true;
  }
}

bool VideoReader::SeekBefore(int64_t pts, int keyframes) {
  if (!info_.seekable) return false;
  // Demuxers without an index (MPEG-TS) land by timestamp, often past the
  // keyframes that the frames up to `pts` need: such a landing is found by
  // reading on to them, and the seek goes back further, a second and then
  // twice as far each time, down to the start of the file.
  const int64_t second = av_rescale_q(1, AVRational{1, 1}, info_.timeBase);
  bool landed = false;
  for (int64_t back = 0; !landed; back = back == 0 ? std::max<int64_t>(second, 1) : 2 * back) {
    const int64_t target = pts - back;
    if (back > 0 && target <= info_.videoStart) break;
    if (av_seek_frame(format_, videoStream_, target, AVSEEK_FLAG_BACKWARD) < 0) {
      ThrowIfInterrupted();
      // A failed seek leaves the demuxer where it was, but it may have logged the attempt.
      TakeInputDamage(OwnThread(options_));
      if (back == 0) return false;
      break;
    }
    landed = KeyframesUpTo(pts, keyframes) &&
             av_seek_frame(format_, videoStream_, target, AVSEEK_FLAG_BACKWARD) >= 0;
  }
  TakeInputDamage(OwnThread(options_));
  if (!landed) {
    Rewind();
  } else {
    avcodec_flush_buffers(decoder_.get());
    if (log_ != nullptr) log_->Flushed();
    ForgetPackets();
    endOfInput_ = false;
    drained_ = false;
  }
  holdUntil_ = pts;
  holdKeyframes_ = keyframes;
  framesSinceSeek_ = 0;
  fromStart_ = !landed;
  return true;
}

void VideoReader::UseDecoderThreads(int threads) {
  if (options_.decoderThreads == threads) return;
  options_.decoderThreads = threads;
  const AVStream &stream = *format_->streams[videoStream_];
  decoder_ = OpenVideoDecoder(*stream.codecpar, stream.time_base, options_, path_);
  // As after opening: damage counts from here on, where this decoder reports it.
  ClearInputDamage(OwnThread(options_));
}

void VideoReader::Rewind() {
  // Opened again rather than sought: a seek to the first timestamp lands past
  // the packets decoded before it in some containers (MPEG-TS).
  // What the first opening told of the file stays as it was: threads beside
  // the reader may be reading it.
  Close();
  Open();
  if (log_ != nullptr) log_->Reopened();
  ForgetPackets();
  endOfInput_ = false;
  drained_ = false;
  nextPts_ = 0;
  framesSinceSeek_ = 0;
  fromStart_ = true;
}

bool VideoReader::DecodeFrameAt(int64_t pts, int64_t latestPts) {
  SkipPicturesBefore(pts);
  // Decoding from the keyframe a seek found is checked on the way: where it
  // lands past the frame, reports damage, drops the frame or ends before it
  // within the file's duration (FFmpeg's H.264 decoder does so after a seek
  // into the last open GOP of a file), the file is decoded from its start
  // instead, as it would be without a seek.
  bool seeked = latestPts > info_.videoStart && SeekBefore(latestPts, 1);
  const auto decodeFromStart = [&] {
    Rewind();
    seeked = false;
  };
  const int64_t end = info_.duration > 0 ? info_.fileStart + info_.duration : INT64_MAX;
  for (bool first = true;;) {
    Item item = Item::kEnd;
    try {
      item = Next();
    } catch (const CliError &error) {
      if (!seeked || error.exitCode() >= kExitSignalBase) throw;
      decodeFromStart();
      first = true;
      continue;
    }
    if (item == Item::kEnd) {
      if (!seeked || av_compare_ts(pts, info_.timeBase, end, AV_TIME_BASE_Q) >= 0) return false;
      decodeFromStart();
      first = true;
      continue;
    }
    if (item != Item::kFrame) continue;
    if (seeked && first && framePts_ > latestPts) {
      decodeFromStart();
      continue;
    }
    first = false;
    if (framePts_ < pts) continue;
    if (seeked && latestPts > pts && framePts_ > latestPts) {
      decodeFromStart();
      first = true;
      continue;
    }
    return true;
  }
}

void DecodedToRgb(const AVFrame &frame, const VideoInfo &info, const std::string &path,
                  SwsContextPtr &scaler, RgbImage &stored, RgbImage &image) {
  const AVPixelFormat target = info.alpha ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24;
  SwsContext *previous = scaler.release();
  SwsContext *context = sws_getCachedContext(
      previous, frame.width, frame.height, static_cast<AVPixelFormat>(frame.format), frame.width,
      frame.height, target, SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_BITEXACT,
      nullptr, nullptr, nullptr);
  scaler.reset(context);
  if (context == nullptr) {
    throw CliError(path + ": cannot convert its " + info.pixelFormatName + " frames to RGB");
  }
  // Set on every frame: for the full-range "yuvj" formats swscale makes a new
  // context on each call, often at the old one's address.
  if (!IsRgb(Descriptor(frame.format))) SetSourceColorimetry(context, frame);
  RgbImage &converted = info.rotation == 0 ? image : stored;
  if (converted.width != frame.width || converted.height != frame.height) {
    converted = RgbImage(frame.width, frame.height, info.alpha ? 4 : 3);
  }
  uint8_t *targetPlanes[4] = {converted.samples.data(), nullptr, nullptr, nullptr};
  const int targetStrides[4] = {static_cast<int>(converted.rowBytes()), 0, 0, 0};
  sws_scale(context, frame.data, frame.linesize, 0, frame.height, targetPlanes, targetStrides);
  if (info.rotation != 0) TurnImage(stored, info.rotation, image);
}

void VideoReader::ConvertFrame() {
  AVFrame &frame = *decoded_;
  if (frame.width != info_.width || frame.height != info_.height) {
    throw CliError(path_ + ": frame size changes from " + std::to_string(info_.width) + "x" +
                   std::to_string(info_.height) + " to " + std::to_string(frame.width) + "x" +
                   std::to_string(frame.height) + " at frame " + std::to_string(framesDecoded_) +
                   "; not supported");
  }
  if (frame.decode_error_flags != 0 || (frame.flags & AV_FRAME_FLAG_CORRUPT) != 0) {
    ThrowDamaged("frame " + std::to_string(framesDecoded_) + " decoded with errors");
  }

  framePts_ =
      frame.best_effort_timestamp != AV_NOPTS_VALUE ? frame.best_effort_timestamp : nextPts_;
  frameDuration_ = frame.pkt_duration;
  if (frameDuration_ <= 0 && info_.frameRate.num > 0) {
    frameDuration_ = av_rescale_q(1, av_inv_q(info_.frameRate), info_.timeBase);
  }
  nextPts_ = framePts_ + (frameDuration_ > 0 ? frameDuration_ : 1);
  if (pictureFrom_ != AV_NOPTS_VALUE && framePts_ < pictureFrom_) {
    ++framesDecoded_;
    av_frame_unref(decoded_.get());
    return;
  }

  if (options_.keepYuvFrames) {
    if (frame.format != pixelFormat_ && !options_.anyPixelFormat) {
      throw CliError(path_ + ": pixel format changes from " + info_.pixelFormatName + " at frame " +
                     std::to_string(framesDecoded_) + "; not supported");
    }
    ++framesDecoded_;
    return;
  }
  DecodedToRgb(frame, info_, path_, scaler_, stored_, image_);
  ++framesDecoded_;
  av_frame_unref(decoded_.get());
}

}  // namespace pelloran
