/*
 * Writes the output video to an already open file descriptor through FFmpeg. Frames are encoded
 * anew: H.264 with a CRF, lossless RGB H.264 in .mp4, or FFV1 otherwise. Packets of other input
 * streams are copied as they are, or turned into text when they are subtitles the container cannot
 * store. The constructor sets up the muxer, the custom write and seek I/O, and the encoder with
 * its video stream. Callers then add copied streams, video properties and global metadata, call
 * Begin to write the header, feed WriteFrame and WriteCopiedPacket, and end with Finish. Every
 * failure becomes a CliError through ThrowWriteError, which prefers the errno a failed write left
 * in the sink.
 */
#include "cli/media/video_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "cli/cli_error.h"
#include "cli/interrupt.h"
#include "cli/media/subtitle_converter.h"

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

namespace pelloran {

namespace {

// Size of the buffer, 64 KiB, that the AVIOContext fills before each call of WriteToFd.
constexpr int kIoBufferSize = 1 << 16;

// AVIO write callback. It loops over short writes, so it returns either the full size or an error.
// On EINTR it retries unless an interrupt signal is pending; then AVERROR_EXIT makes FFmpeg stop.
// Any other errno is kept in sink->error, the first one only, for ThrowWriteError to report.
int WriteToFd(void *opaque, uint8_t *buffer, int size) {
  auto *sink = static_cast<OutputSink *>(opaque);
  int written = 0;
  while (written < size) {
    const ssize_t result = ::write(sink->fd, buffer + written, static_cast<size_t>(size - written));
    if (result < 0) {
      if (errno == EINTR && InterruptSignal() == 0) continue;
      if (errno == EINTR) return AVERROR_EXIT;
      if (sink->error == 0) sink->error = errno;
      return AVERROR(errno);
    }
    written += static_cast<int>(result);
  }
  return size;
}

// AVIO seek callback. AVSEEK_SIZE asks for the file's size, which fstat answers. Otherwise
// AVSEEK_FORCE is only a hint bit, so it is stripped and the whence left over goes to lseek.
// Failures come back as negative AVERROR codes.
int64_t SeekFd(void *opaque, int64_t offset, int whence) {
  const int fd = static_cast<OutputSink *>(opaque)->fd;
  if ((whence & AVSEEK_SIZE) != 0) {
    struct stat status;
    return ::fstat(fd, &status) == 0 ? static_cast<int64_t>(status.st_size) : AVERROR(errno);
  }
  const off_t position = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  return position < 0 ? AVERROR(errno) : static_cast<int64_t>(position);
}

// FFmpeg's short muxer name for each container. The return after the switch covers a value outside
// the enum.
const char *MuxerName(VideoContainer container) {
  switch (container) {
    case VideoContainer::kMatroska:
      return "matroska";
    case VideoContainer::kAvi:
      return "avi";
    case VideoContainer::kMp4:
      return "mp4";
  }
  return "matroska";
}

// The extension that names the container in messages to the user.
const char *ContainerLabel(VideoContainer container) {
  switch (container) {
    case VideoContainer::kMatroska:
      return ".mkv";
    case VideoContainer::kAvi:
      return ".avi";
    case VideoContainer::kMp4:
      return ".mp4";
  }
  return ".mkv";
}

// Derived values that the muxer writes itself would be stale or doubled.
void DropDerivedTags(AVDictionary **metadata) {
  // Setting a key to nullptr removes it; a key that is not there is no error.
  av_dict_set(metadata, "DURATION", nullptr, 0);
  av_dict_set(metadata, "encoder", nullptr, 0);
}

// Statistics that Matroska writers store as tags describe the packets they
// counted; a stream encoded anew has other packets.
void DropPacketStatistics(AVDictionary **metadata) {
  // Each key is removed as written first; the while loop below then removes its suffixed variants.
  static const char *const kStatistics[] = {"BPS",
                                            "NUMBER_OF_FRAMES",
                                            "NUMBER_OF_BYTES",
                                            "_STATISTICS_WRITING_APP",
                                            "_STATISTICS_WRITING_DATE_UTC",
                                            "_STATISTICS_TAGS"};
  for (const char *key : kStatistics) {
    av_dict_set(metadata, key, nullptr, 0);
    // Some writers add a language suffix: "BPS-eng".
    const std::string prefix = std::string(key) + "-";
    // With AV_DICT_IGNORE_SUFFIX, av_dict_get finds any key that starts with the prefix. Each
    // match is removed, so searching again from the start finds the next one, until none is left.
    while (const AVDictionaryEntry *entry =
               av_dict_get(*metadata, prefix.c_str(), nullptr, AV_DICT_IGNORE_SUFFIX)) {
      // The key is copied first because removing the entry frees the entry's own key string.
      av_dict_set(metadata, std::string(entry->key).c_str(), nullptr, 0);
    }
  }
}

// Side data that describes how the input's video was encoded, not what it
// shows; the output's video is encoded anew.
bool DescribesOldEncoding(AVPacketSideDataType type) {
  switch (type) {
    case AV_PKT_DATA_CPB_PROPERTIES:
    case AV_PKT_DATA_DOVI_CONF:
    case AV_PKT_DATA_ENCRYPTION_INIT_INFO:
    case AV_PKT_DATA_ENCRYPTION_INFO:
      return true;
    default:
      return false;
  }
}

// Copies stream-level side data from source to target. With reencoded set, the types
// DescribesOldEncoding names are left out. A type the target holds already is kept as it is, so
// side data added before this call wins over the input's copy. A failed allocation throws
// std::bad_alloc.
void CopySideData(const AVStream &source, AVStream &target, bool reencoded) {
  for (int index = 0; index < source.nb_side_data; ++index) {
    const AVPacketSideData &item = source.side_data[index];
    if (reencoded && DescribesOldEncoding(item.type)) continue;
    // The HDR metadata the output format gave is there already, read from
    // this stream or from the frames.
    if (av_stream_get_side_data(&target, item.type, nullptr) != nullptr) continue;
    uint8_t *copy = av_stream_new_side_data(&target, item.type, item.size);
    if (copy == nullptr) throw std::bad_alloc();
    std::memcpy(copy, item.data, item.size);
  }
}

// The dispositions that say what a stream is for; the others (attached
// picture, thumbnails) describe the file's structure.
constexpr int kRoleDispositions =
    AV_DISPOSITION_DEFAULT | AV_DISPOSITION_DUB | AV_DISPOSITION_ORIGINAL | AV_DISPOSITION_COMMENT |
    AV_DISPOSITION_LYRICS | AV_DISPOSITION_KARAOKE | AV_DISPOSITION_FORCED |
    AV_DISPOSITION_HEARING_IMPAIRED | AV_DISPOSITION_VISUAL_IMPAIRED |
    AV_DISPOSITION_CLEAN_EFFECTS | AV_DISPOSITION_CAPTIONS | AV_DISPOSITION_DESCRIPTIONS |
    AV_DISPOSITION_METADATA | AV_DISPOSITION_DEPENDENT | AV_DISPOSITION_STILL_IMAGE;

// The text format each container holds for subtitles it cannot store as they are.
std::optional<AVCodecID> TextSubtitleCodec(VideoContainer container) {
  // Matroska gets ASS and MP4 gets mov_text. AVI gets none, so AddCopiedStream refuses its
  // subtitle streams.
  switch (container) {
    case VideoContainer::kMatroska:
      // ASS keeps the styles the input's format describes (fonts, sizes, colours).
      return AV_CODEC_ID_ASS;
    case VideoContainer::kMp4:
      return AV_CODEC_ID_MOV_TEXT;
    case VideoContainer::kAvi:
      return std::nullopt;
  }
  return std::nullopt;
}

// HD video is BT.709 unless it says otherwise, SD BT.601: the guess players make.
AVColorSpace MatrixForRgbSource(int w, int h) {
  // Example: 1280x720 gets BT.709, and so does 1024x600, since its height is over 576. 720x576 and
  // 640x480 get SMPTE 170M, the BT.601 matrix.
  return w >= 1280 || h > 576 ? AVCOL_SPC_BT709 : AVCOL_SPC_SMPTE170M;
}

}  // namespace

// Whether a type of stream side data survives in the container, as NoteLeftOutProperties and
// SideDataLabel ask. MP4 keeps rotation, HDR mastering and light-level data and ICC profiles.
// Matroska keeps stereo 3D, spherical data and the two HDR types. AVI keeps none.
bool ContainerKeepsSideData(VideoContainer container, AVPacketSideDataType type) {
  switch (container) {
    case VideoContainer::kMp4:
      return type == AV_PKT_DATA_DISPLAYMATRIX || type == AV_PKT_DATA_MASTERING_DISPLAY_METADATA ||
             type == AV_PKT_DATA_CONTENT_LIGHT_LEVEL || type == AV_PKT_DATA_ICC_PROFILE;
    case VideoContainer::kMatroska:
      return type == AV_PKT_DATA_STEREO3D || type == AV_PKT_DATA_SPHERICAL ||
             type == AV_PKT_DATA_MASTERING_DISPLAY_METADATA ||
             type == AV_PKT_DATA_CONTENT_LIGHT_LEVEL;
    case VideoContainer::kAvi:
      return false;
  }
  return false;
}

// The dispositions the container can store, as a bit mask. AVI stores no disposition at all.
int ContainerKeptDispositions(VideoContainer container) {
  constexpr int kShared = AV_DISPOSITION_DEFAULT | AV_DISPOSITION_DUB | AV_DISPOSITION_COMMENT |
                          AV_DISPOSITION_FORCED | AV_DISPOSITION_HEARING_IMPAIRED |
                          AV_DISPOSITION_VISUAL_IMPAIRED;
  switch (container) {
    case VideoContainer::kMp4:
      return kShared | AV_DISPOSITION_CAPTIONS | AV_DISPOSITION_DESCRIPTIONS;
    case VideoContainer::kMatroska:
      return kShared | AV_DISPOSITION_ORIGINAL;
    case VideoContainer::kAvi:
      return 0;
  }
  return 0;
}

// Only language and title are treated as lost: AVI drops language and MP4 drops title. Every other
// tag counts as kept.
bool ContainerKeepsTag(VideoContainer container, const std::string &key) {
  if (key == "language") return container != VideoContainer::kAvi;
  if (key == "title") return container != VideoContainer::kMp4;
  return true;
}

namespace {

// What a user calls it, and where it would be kept.
std::string SideDataLabel(AVPacketSideDataType type) {
  // Example: AV_PKT_DATA_DISPLAYMATRIX reads "rotation (display matrix; .mp4 keeps it)". A type
  // FFmpeg has no name for reads "side data N" with its number. Names are lower-cased, and the
  // hint is added only where .mp4 would keep the type.
  const char *hint = ContainerKeepsSideData(VideoContainer::kMp4, type) ? ".mp4 keeps it" : "";
  if (type == AV_PKT_DATA_DISPLAYMATRIX) {
    return std::string("rotation (display matrix") + (*hint ? "; " : "") + hint + ")";
  }
  const char *name = av_packet_side_data_name(type);
  std::string label = name != nullptr ? name : "side data " + std::to_string(type);
  for (char &c : label) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return label + (*hint ? std::string(" (") + hint + ")" : "");
}

}  // namespace

VideoWriter::VideoWriter(VideoContainer container, int fd, bool seekable,
                         const VideoOutputFormat &outputFormat, const std::string &name)
    : name_(name), container_(container), spec_(outputFormat) {
  // The destructor does not run for a constructor that throws.
  try {
    Open(fd, seekable);
  } catch (...) {
    Close();
    throw;
  }
}

VideoWriter::~VideoWriter() { Close(); }

// Each step leaves null behind, so Close may run after a partial Open and again after that.
// avformat_free_context does not free a custom pb, so the AVIOContext is freed here. Its buffer is
// freed through io_->buffer because AVIO may have swapped the buffer it was given, and
// avio_context_free does not free the buffer.
void VideoWriter::Close() {
  encoder_.reset();
  avformat_free_context(muxer_);
  muxer_ = nullptr;
  if (io_ != nullptr) {
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
}

// The muxer is made before OpenEncoder, which reads muxer_->oformat's flags and adds the video
// stream to it.
void VideoWriter::Open(int fd, bool seekable) {
  InstallFfmpegLogCapture();
  sink_.fd = fd;
  const int result =
      avformat_alloc_output_context2(&muxer_, nullptr, MuxerName(container_), nullptr);
  if (result < 0 || muxer_ == nullptr) ThrowWriteError("cannot set up the muxer", result);
  // The buffer comes from av_malloc because AVIO may free or replace it. It is freed here only if
  // the context cannot be made; otherwise Close frees it.
  auto *buffer = static_cast<unsigned char *>(av_malloc(kIoBufferSize));
  if (buffer == nullptr) throw std::bad_alloc();
  // write_flag is 1 and there is no read callback. Where seekable is false, no seek callback is
  // given, so the muxer cannot go back over bytes it has written.
  io_ = avio_alloc_context(buffer, kIoBufferSize, 1, &sink_, nullptr, WriteToFd,
                           seekable ? SeekFd : nullptr);
  if (io_ == nullptr) {
    av_free(buffer);
    throw std::bad_alloc();
  }
  // The muxer writes through these callbacks and owns no file, so no avio_open or avio_closep is
  // involved.
  muxer_->pb = io_;
  OpenEncoder();
  frame_ = MakeFrame();
  packet_ = MakePacket();
  convertedPacket_ = MakePacket();
}

// Chooses the codec, pixel format, colour tags and private options by the kind of output. With
// spec_.h264, libx264 takes the input's own YUV format, or YUV 4:2:0 that toYuv_ makes from RGB.
// Otherwise .mp4 gets libx264rgb at qp 0 in RGB24, and any other container gets FFV1 in BGR0, or
// in BGRA with alpha. The defaults of an RGB matrix and full range stay for the two RGB encoders.
// The encoder is then opened and the video stream made from its parameters.
void VideoWriter::OpenEncoder() {
  const VideoOutputFormat &outputFormat = spec_;
  const std::string &name = name_;
  const AVCodec *codec = nullptr;
  AVPixelFormat pixelFormat = AV_PIX_FMT_NONE;
  AVDictionary *options = nullptr;
  AVColorSpace matrix = AVCOL_SPC_RGB;
  AVColorRange range = AVCOL_RANGE_JPEG;
  if (outputFormat.h264) {
    if (container_ == VideoContainer::kAvi) {
      throw CliError(name + ": --crf writes .mp4 or .mkv, not .avi", kExitUsage);
    }
    codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr) throw CliError(name + ": this FFmpeg has no libx264 encoder for --crf");
    if (outputFormat.alpha) {
      throw CliError(name + ": --crf cannot keep the video's alpha channel; leave out --crf for " +
                     "a lossless .mkv");
    }
    if (outputFormat.yuvFrames != AV_PIX_FMT_NONE) {
      // Frames come in the input's own YUV and keep its matrix, range and tags.
      pixelFormat = outputFormat.yuvFrames;
      // The layout's log2 chroma shifts give the subsampling. yuv420p has 1 and 1, so both sizes
      // must be even; yuv422p has 1 and 0, so only the width must be; yuv444p has 0 and 0, so any
      // size passes.
      const AVPixFmtDescriptor *layout = av_pix_fmt_desc_get(pixelFormat);
      // x264 takes no chroma sample that covers part of the frame.
      if (layout == nullptr || outputFormat.width % (1 << layout->log2_chroma_w) != 0 ||
          outputFormat.height % (1 << layout->log2_chroma_h) != 0) {
        throw CliError(name + ": H.264 in " + (layout ? layout->name : "this format") +
                       " needs a frame width and height its chroma divides, and the video is " +
                       std::to_string(outputFormat.width) + "x" +
                       std::to_string(outputFormat.height) + "; use --lossless");
      }
      matrix = outputFormat.yuvMatrix;
      range = outputFormat.yuvRange;
    } else {
      // 4:2:0 halves the chroma in both directions; x264 takes no odd size.
      if (outputFormat.width % 2 != 0 || outputFormat.height % 2 != 0) {
        throw CliError(name + ": --crf needs an even frame width and height for 4:2:0, and the " +
                       "video is " + std::to_string(outputFormat.width) + "x" +
                       std::to_string(outputFormat.height) + "; leave out --crf for a lossless " +
                       "output");
      }
      pixelFormat = AV_PIX_FMT_YUV420P;
      // The input's own matrix and range bring untouched pixels back to the YUV
      // values they had; the tags stay as the input's so players show both alike.
      if (outputFormat.sourceYuv) {
        matrix = outputFormat.yuvMatrix;
        range = outputFormat.yuvRange;
      } else {
        matrix = MatrixForRgbSource(outputFormat.width, outputFormat.height);
        range = AVCOL_RANGE_MPEG;
      }
      // Averaging each 2x2 block's chroma undoes the reader's upsampling best of
      // swscale's filters (measured: 2 dB closer to the input's chroma than bicubic).
      toYuv_.reset(sws_getContext(outputFormat.width, outputFormat.height, AV_PIX_FMT_RGB24,
                                  outputFormat.width, outputFormat.height, pixelFormat,
                                  SWS_AREA | SWS_ACCURATE_RND, nullptr, nullptr, nullptr));
      if (!toYuv_) throw CliError(name + ": cannot set up the conversion to YUV 4:2:0");
      // sws_getColorspaceDetails reads the current tables so the RGB side stays as it is. Only the
      // target side changes, to the output's matrix and range, where 1 means full (JPEG) range.
      int *inverseTable = nullptr, *table = nullptr;
      int sourceRange = 0, targetRange = 0, brightness = 0, contrast = 0, saturation = 0;
      if (sws_getColorspaceDetails(toYuv_.get(), &inverseTable, &sourceRange, &table, &targetRange,
                                   &brightness, &contrast, &saturation) < 0 ||
          sws_setColorspaceDetails(toYuv_.get(), inverseTable, sourceRange, SwsCoefficients(matrix),
                                   range == AVCOL_RANGE_JPEG ? 1 : 0, brightness, contrast,
                                   saturation) < 0) {
        throw CliError(name + ": cannot set up the conversion to YUV 4:2:0");
      }
    }
    char crf[32];
    // %g writes 23 as "23" and 18.5 as "18.5", with no trailing zeros.
    std::snprintf(crf, sizeof crf, "%g", outputFormat.h264->crf);
    // x264's crf 0 is lossless in 8 bits only; qp 0 is at any depth.
    av_dict_set(&options, outputFormat.h264->crf == 0 ? "qp" : "crf",
                outputFormat.h264->crf == 0 ? "0" : crf, 0);
    av_dict_set(&options, "preset", outputFormat.h264->preset.c_str(), 0);
  } else if (container_ == VideoContainer::kMp4) {
    codec = avcodec_find_encoder_by_name("libx264rgb");
    if (codec == nullptr) {
      throw CliError(name +
                     ": this FFmpeg has no libx264rgb encoder for a lossless RGB .mp4; "
                     "use .mkv");
    }
    if (outputFormat.alpha)
      throw CliError(name + ": .mp4 cannot keep the video's alpha channel; use .mkv");
    pixelFormat = AV_PIX_FMT_RGB24;
    // qp 0 makes libx264rgb lossless, and RGB24 goes in with no colour conversion.
    av_dict_set(&options, "qp", "0", 0);
    av_dict_set(&options, "preset", "fast", 0);
  } else {
    codec = avcodec_find_encoder(AV_CODEC_ID_FFV1);
    if (codec == nullptr) throw CliError(name + ": this FFmpeg has no FFV1 encoder");
    // BGR0 pads each pixel to four bytes where BGRA carries alpha; FillFrame writes both layouts
    // alike.
    pixelFormat = outputFormat.alpha ? AV_PIX_FMT_BGRA : AV_PIX_FMT_BGR0;
    // FFV1 version 3, with a CRC stored for each slice.
    av_dict_set(&options, "level", "3", 0);
    av_dict_set(&options, "slicecrc", "1", 0);
  }
  // Both x264 encoders write the HDR metadata into the stream as SEI.
  const std::string hdr = X264HdrParameters(outputFormat.hdr);
  // codec->id is H.264 for libx264 and libx264rgb alike, so only FFV1 goes without x264-params.
  if (codec->id == AV_CODEC_ID_H264 && !hdr.empty()) {
    av_dict_set(&options, "x264-params", hdr.c_str(), 0);
  }

  encoder_.reset(avcodec_alloc_context3(codec));
  if (!encoder_) {
    av_dict_free(&options);
    throw std::bad_alloc();
  }
  encoder_->width = outputFormat.width;
  encoder_->height = outputFormat.height;
  encoder_->pix_fmt = pixelFormat;
  encoder_->sample_aspect_ratio = outputFormat.sampleAspectRatio;
  if (container_ == VideoContainer::kAvi) {
    // AVI stores one tick per frame; a finer time base would fill it with empty frames.
    if (outputFormat.frameRate.num <= 0 || outputFormat.frameRate.den <= 0) {
      av_dict_free(&options);
      throw CliError(name + ": the video's frame rate is unknown and .avi needs one; use .mkv");
    }
    // Example: a rate of 30000/1001 gives a time base of 1001/30000, one tick per frame. SendFrame
    // then rounds each frame's timestamp to a tick.
    encoder_->time_base = av_inv_q(outputFormat.frameRate);
  } else {
    encoder_->time_base = outputFormat.timeBase;
  }
  encoder_->framerate = outputFormat.frameRate;
  encoder_->colorspace = matrix;
  encoder_->color_range = range;
  encoder_->color_primaries = outputFormat.colorPrimaries;
  encoder_->color_trc = outputFormat.colorTransfer;
  encoder_->chroma_sample_location = outputFormat.chromaLocation;
  const AVFieldOrder fields = outputFormat.fieldOrder;
  // Interlaced coding is asked for only when frames arrive in the input's own YUV and the input
  // states a field order other than progressive.
  if (outputFormat.yuvFrames != AV_PIX_FMT_NONE && fields != AV_FIELD_UNKNOWN &&
      fields != AV_FIELD_PROGRESSIVE) {
    encoder_->flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
    encoder_->field_order = fields;
  }
  // 0 lets the encoder choose its own thread count.
  encoder_->thread_count = 0;
  // Formats with AVFMT_GLOBALHEADER keep codec headers once, in the stream's extradata. The flag
  // makes the encoder put them there, so that avcodec_parameters_from_context below copies them.
  if ((muxer_->oformat->flags & AVFMT_GLOBALHEADER) != 0) {
    encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  }
  // avcodec_open2 takes out of the dictionary the options it used; what remains is freed either
  // way.
  int result = avcodec_open2(encoder_.get(), codec, &options);
  av_dict_free(&options);
  if (result < 0)
    ThrowWriteError(std::string("cannot open the ") + codec->name + " encoder", result);

  // The stream is made after avcodec_open2, so its codecpar takes the opened encoder's final
  // settings and extradata.
  videoStream_ = avformat_new_stream(muxer_, nullptr);
  if (videoStream_ == nullptr) throw std::bad_alloc();
  result = avcodec_parameters_from_context(videoStream_->codecpar, encoder_.get());
  if (result < 0) ThrowWriteError("cannot set up the video stream", result);
  // This time base is only a request: avformat_write_header may change it. For that reason
  // WritePackets rescales to videoStream_->time_base at write time.
  videoStream_->time_base = encoder_->time_base;
  videoStream_->avg_frame_rate = outputFormat.frameRate;
  videoStream_->r_frame_rate = outputFormat.frameRate;
  videoStream_->sample_aspect_ratio = outputFormat.sampleAspectRatio;
  // The name is for NoteLeftOutProperties; KeepVideoProperties later renames it after the input
  // stream.
  streamNames_[videoStream_->index] = "the video";
  // The HDR metadata also goes onto the stream as side data, for the containers that store it
  // there.
  if (outputFormat.hdr.masteringDisplay) {
    const AVMasteringDisplayMetadata &display = *outputFormat.hdr.masteringDisplay;
    AddVideoSideData(AV_PKT_DATA_MASTERING_DISPLAY_METADATA,
                     reinterpret_cast<const uint8_t *>(&display), sizeof display);
  }
  if (outputFormat.hdr.contentLight) {
    const AVContentLightMetadata &light = *outputFormat.hdr.contentLight;
    AddVideoSideData(AV_PKT_DATA_CONTENT_LIGHT_LEVEL, reinterpret_cast<const uint8_t *>(&light),
                     sizeof light);
  }
}

// Always throws. An errno a failed write left in the sink is reported first, whatever FFmpeg
// returned. AVERROR_EXIT comes from WriteToFd on an interrupt signal, so ThrowIfInterrupted gets
// the first chance to report that. Otherwise the message is FFmpeg's error text, with the last
// captured FFmpeg message added when there is one.
void VideoWriter::ThrowWriteError(const std::string &what, int code) const {
  if (sink_.error != 0) throw CliError(name_ + ": write failed: " + ErrnoText(sink_.error));
  if (code == AVERROR_EXIT) ThrowIfInterrupted();
  const std::string detail = LastFfmpegError();
  throw CliError(name_ + ": " + what + ": " + AvErrorText(code) +
                 (detail.empty() ? "" : " (" + detail + ")"));
}

// Puts the input video stream's tags, role dispositions and side data onto the output video stream
// that OpenEncoder made. Statistics tags are dropped because the video is encoded anew, and so is
// side data that describes the old encoding.
void VideoWriter::KeepVideoProperties(const AVStream &source) {
  av_dict_copy(&videoStream_->metadata, source.metadata, 0);
  DropDerivedTags(&videoStream_->metadata);
  DropPacketStatistics(&videoStream_->metadata);
  videoStream_->disposition = source.disposition & kRoleDispositions;
  CopySideData(source, *videoStream_, true);
  streamNames_[videoStream_->index] = "stream #" + std::to_string(source.index);
}

// Adds stream-level side data as a copy, in memory that av_stream_new_side_data allocates; throws
// std::bad_alloc if it cannot.
void VideoWriter::AddVideoSideData(AVPacketSideDataType type, const uint8_t *data, size_t size) {
  uint8_t *copy = av_stream_new_side_data(videoStream_, type, size);
  if (copy == nullptr) throw std::bad_alloc();
  std::memcpy(copy, data, size);
}

// Adds an output stream for an input stream whose packets are passed on, in one of three ways. The
// stream is kept as it is where the muxer takes its codec, or where it is an attachment. A
// subtitle stream the container cannot take goes through a SubtitleConverter into the container's
// text format. Anything else is refused with a CliError that names the stream. The input index is
// then mapped to the output index in copiedStreams_, which WriteCopiedPacket reads.
void VideoWriter::AddCopiedStream(const AVStream &source) {
  const AVCodecParameters &parameters = *source.codecpar;
  const std::string stream = "stream #" + std::to_string(source.index);
  const char *type = av_get_media_type_string(parameters.codec_type);
  const std::string codec = avcodec_get_name(parameters.codec_id);
  const std::string described = stream + " (" + (type ? type : "data") + ", " + codec + ")";
  const std::string container = ContainerLabel(container_);
  // Attachments are not coded streams; only Matroska takes them, and it takes any.
  const bool held =
      parameters.codec_type == AVMEDIA_TYPE_ATTACHMENT ||
      avformat_query_codec(muxer_->oformat, parameters.codec_id, FF_COMPLIANCE_NORMAL) != 0;
  int index = -1;
  if (held) {
    index = AddPacketStream(parameters, source.time_base, source.metadata, source.disposition);
  } else if (parameters.codec_type == AVMEDIA_TYPE_SUBTITLE) {
    const std::optional<AVCodecID> text = TextSubtitleCodec(container_);
    if (!text) {
      throw CliError(name_ + ": " + container + " cannot hold subtitles (" + stream + ", " + codec +
                     "); use .mkv or .mp4, or --no-subtitles to leave them out");
    }
    if (!SubtitleConverter::CanConvert(parameters.codec_id)) {
      const AVCodecDescriptor *descriptor = avcodec_descriptor_get(parameters.codec_id);
      const bool bitmap =
          descriptor != nullptr && (descriptor->props & AV_CODEC_PROP_BITMAP_SUB) != 0;
      throw CliError(name_ + ": " + container + " cannot hold " + described + ", and " +
                     (bitmap ? "these subtitles are pictures, not text to convert"
                             : "this FFmpeg cannot convert them") +
                     "; use .mkv, or --no-subtitles to leave subtitles out");
    }
    auto converter =
        std::make_unique<SubtitleConverter>(source, *text, spec_.width, spec_.height, name_);
    index = AddPacketStream(converter->parameters(), source.time_base, source.metadata,
                            source.disposition);
    // The converter's packets differ from the input's, so the input's statistics tags would not
    // describe them.
    DropPacketStatistics(&muxer_->streams[index]->metadata);
    // Keyed by the input's stream index, as WriteCopiedPacket looks it up.
    converters_[source.index] = std::move(converter);
  } else {
    throw CliError(name_ + ": " + container + " cannot hold " + described + " unchanged; use .mkv");
  }
  // With reencoded false, nothing is left out as describing an old encoding.
  CopySideData(source, *muxer_->streams[index], false);
  copiedStreams_[source.index] = index;
  streamNames_[index] = stream;
}

// The stream keeps the input's time base. packetTimeBases_ remembers it because
// avformat_write_header may change stream->time_base, and WritePacket rescales from the remembered
// one.
int VideoWriter::AddPacketStream(const AVCodecParameters &parameters, AVRational timeBase,
                                 const AVDictionary *metadata, int disposition) {
  AVStream *stream = avformat_new_stream(muxer_, nullptr);
  if (stream == nullptr) throw std::bad_alloc();
  const int result = avcodec_parameters_copy(stream->codecpar, &parameters);
  if (result < 0) ThrowWriteError("cannot set up a stream", result);
  // The muxer picks the tag its container uses for the codec.
  stream->codecpar->codec_tag = 0;
  stream->time_base = timeBase;
  stream->disposition = disposition;
  av_dict_copy(&stream->metadata, metadata, 0);
  DropDerivedTags(&stream->metadata);
  packetTimeBases_[stream->index] = timeBase;
  return stream->index;
}

// partBegin and partEnd bound the part being written, in AV_TIME_BASE units; INT64_MIN and
// INT64_MAX leave a side open. Chapter times are shifted so the part starts at 0. Example: a part
// from 10 s to 20 s with a chapter time base of 1/1000 gives begin 10000 and end 20000. A chapter
// 5000..15000 becomes 0..5000, one 18000..25000 becomes 8000..10000, and one 20000..30000 is
// dropped.
void VideoWriter::CopyGlobalMetadata(const AVFormatContext &source, int64_t partBegin,
                                     int64_t partEnd) {
  av_dict_copy(&muxer_->metadata, source.metadata, 0);
  DropDerivedTags(&muxer_->metadata);
  for (unsigned i = 0; i < source.nb_chapters; ++i) {
    const AVChapter &from = *source.chapters[i];
    const int64_t begin = partBegin == INT64_MIN
                              ? INT64_MIN
                              : av_rescale_q(partBegin, AV_TIME_BASE_Q, from.time_base);
    const int64_t end =
        partEnd == INT64_MAX ? INT64_MAX : av_rescale_q(partEnd, AV_TIME_BASE_Q, from.time_base);
    // As ffmpeg cuts them with -ss and -to: a chapter wholly outside the part
    // goes, one that reaches past it is cut at its edge; one of no length
    // stays where it lies in the part.
    // A chapter without an end keeps none.
    const bool open = from.end == AV_NOPTS_VALUE;
    // A zero-length chapter at begin passes, because its start is not before begin.
    if (from.start >= end || (!open && from.end <= begin && from.start < begin)) continue;
    const int64_t shift = begin == INT64_MIN ? 0 : begin;
    // av_mallocz zeroes the chapter, so fields not set below start empty.
    auto *chapter = static_cast<AVChapter *>(av_mallocz(sizeof(AVChapter)));
    if (chapter == nullptr) throw std::bad_alloc();
    chapter->id = from.id;
    chapter->time_base = from.time_base;
    chapter->start = std::max(from.start, begin) - shift;
    chapter->end = open ? AV_NOPTS_VALUE : std::min(from.end, end) - shift;
    av_dict_copy(&chapter->metadata, from.metadata, 0);
    av_dynarray_add(&muxer_->chapters, reinterpret_cast<int *>(&muxer_->nb_chapters), chapter);
  }
}

// Lists in leftOut_ what the output container will not store for each named stream: language and
// title tags, role dispositions and side data. Streams are counted by media type first, so a
// default flag is reported as lost only where two or more streams share a type.
void VideoWriter::NoteLeftOutProperties() {
  std::map<AVMediaType, int> streamsOfType;
  for (unsigned index = 0; index < muxer_->nb_streams; ++index) {
    ++streamsOfType[muxer_->streams[index]->codecpar->codec_type];
  }
  const int keptDispositions = ContainerKeptDispositions(container_);
  for (unsigned index = 0; index < muxer_->nb_streams; ++index) {
    const AVStream &stream = *muxer_->streams[index];
    const auto named = streamNames_.find(static_cast<int>(index));
    if (named == streamNames_.end()) continue;  // made here, not taken from the input
    const std::string owner = named->second + "'s ";
    for (const char *key : {"language", "title"}) {
      const AVDictionaryEntry *tag = av_dict_get(stream.metadata, key, nullptr, 0);
      // "und" says nothing about the language.
      if (tag == nullptr || tag->value[0] == '\0' || std::strcmp(tag->value, "und") == 0) continue;
      if (!ContainerKeepsTag(container_, key)) {
        leftOut_.push_back(owner + key + " '" + tag->value + "'");
      }
    }
    int lost = stream.disposition & kRoleDispositions & ~keptDispositions;
    // Which stream of a kind plays first only matters where there is a choice.
    if (streamsOfType[stream.codecpar->codec_type] < 2) lost &= ~AV_DISPOSITION_DEFAULT;
    // Walks the lost mask from its lowest bit and clears each bit once reported, so the loop ends
    // when no bit is left. Example: dub and forced give "'dub' flag" before "'forced' flag".
    for (int flag = 1; lost != 0; flag <<= 1) {
      if ((lost & flag) == 0) continue;
      lost &= ~flag;
      const char *flagName = av_disposition_to_string(flag);
      leftOut_.push_back(owner + "'" + (flagName ? flagName : std::to_string(flag)) + "' flag");
    }
    for (int item = 0; item < stream.nb_side_data; ++item) {
      const AVPacketSideDataType type = stream.side_data[item].type;
      if (!ContainerKeepsSideData(container_, type))
        leftOut_.push_back(owner + SideDataLabel(type));
    }
  }
}

// NoteLeftOutProperties runs before the header, once every stream and its side data are in place.
// begun_ records that the header was written.
void VideoWriter::Begin() {
  NoteLeftOutProperties();
  const int result = avformat_write_header(muxer_, nullptr);
  // FFmpeg's own advice for this ("-strict -2") is no option of ours.
  if (result == AVERROR_EXPERIMENTAL) {
    std::string detail = LastFfmpegError();
    // Keeps FFmpeg's message only up to its first comma, dropping the advice that follows it.
    detail = detail.substr(0, detail.find(','));
    throw CliError(name_ + ": " + ContainerLabel(container_) +
                   " can hold a stream of INPUT only through an experimental FFmpeg feature (" +
                   detail + "); use .mkv");
  }
  if (result < 0) ThrowWriteError("cannot start the file", result);
  begun_ = true;
}

void VideoWriter::WriteFrame(const RgbImage &image, int64_t pts, int64_t duration) {
  // The encoder is done with the previous frame's buffer unless it keeps a
  // reference; then a new buffer is made rather than writing into its copy.
  int result = 0;
  // buf[0] is null only before the first frame; after that the same frame_ is reused.
  if (frame_->buf[0] == nullptr) {
    frame_->format = encoder_->pix_fmt;
    frame_->width = spec_.width;
    frame_->height = spec_.height;
    result = av_frame_get_buffer(frame_.get(), 0);
  } else {
    result = av_frame_make_writable(frame_.get());
  }
  if (result < 0) ThrowWriteError("cannot allocate a frame", result);

  FillFrame(image);
  SendFrame(*frame_, pts, duration);
}

// For frames kept as decoded. They go to the encoder as they are, so they must match its pixel
// format and size exactly. A mismatch is the caller's mistake, hence std::invalid_argument rather
// than CliError.
void VideoWriter::WriteFrame(AVFrame &frame, int64_t pts, int64_t duration) {
  if (frame.format != encoder_->pix_fmt || frame.width != spec_.width ||
      frame.height != spec_.height) {
    throw std::invalid_argument("VideoWriter::WriteFrame: a frame of another format or size");
  }
  // The decoder's picture type would force the input's keyframes on the encoder.
  frame.pict_type = AV_PICTURE_TYPE_NONE;
  SendFrame(frame, pts, duration);
}

// pts and duration are in spec_.timeBase and are rounded to the nearest tick, with INT64_MIN and
// INT64_MAX passed through unchanged. Example: AVI at 25 fps (tick 1/25) with a 1/1000 input base
// turns pts 40 into tick 1. pts 50 is 1.25 and also rounds to 1, which is not above the last tick,
// so it becomes 2.
void VideoWriter::SendFrame(AVFrame &frame, int64_t pts, int64_t duration) {
  int64_t encoderPts =
      av_rescale_q_rnd(pts, spec_.timeBase, encoder_->time_base,
                       static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
  // Muxers need rising timestamps; coarser ticks (AVI) can merge neighbours.
  if (lastPts_ != INT64_MIN && encoderPts <= lastPts_) encoderPts = lastPts_ + 1;
  lastPts_ = encoderPts;
  frame.pts = encoderPts;
  // A duration waits in pendingDurations_ under its encoder pts until the packet with that pts
  // comes out. Packets can come out later than their frames went in, and in another order.
  if (duration > 0) {
    pendingDurations_[encoderPts] = av_rescale_q(duration, spec_.timeBase, encoder_->time_base);
  }
  const int result = avcodec_send_frame(encoder_.get(), &frame);
  if (result < 0) ThrowWriteError("cannot encode a frame", result);
  WritePackets();
}

// toYuv_ exists only for H.264 made from RGB. Then the image's rows are read as packed RGB24 and
// sws_scale writes the YUV planes. Otherwise RGB24 rows are copied as they are, or reordered into
// BGR0 or BGRA.
void VideoWriter::FillFrame(const RgbImage &image) {
  if (toYuv_) {
    const uint8_t *planes[4] = {image.samples.data(), nullptr, nullptr, nullptr};
    const int strides[4] = {static_cast<int>(image.rowBytes()), 0, 0, 0};
    sws_scale(toYuv_.get(), planes, strides, 0, spec_.height, frame_->data, frame_->linesize);
    return;
  }
  for (int row = 0; row < spec_.height; ++row) {
    const uint8_t *source = image.row(row);
    uint8_t *target = frame_->data[0] + static_cast<ptrdiff_t>(row) * frame_->linesize[0];
    if (encoder_->pix_fmt == AV_PIX_FMT_RGB24) {
      std::memcpy(target, source, image.rowBytes());
      continue;
    }
    // bgr0 and bgra share one byte order: blue, green, red, then alpha or padding.
    for (int column = 0; column < spec_.width; ++column) {
      const uint8_t *in = source + static_cast<ptrdiff_t>(column) * image.channels;
      uint8_t *out = target + static_cast<ptrdiff_t>(column) * 4;
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
      // Without alpha the fourth byte is 0xFF.
      out[3] = image.hasAlpha() ? in[3] : 0xFF;
    }
  }
}

// Drains every packet the encoder has ready. AVERROR(EAGAIN) means it needs more frames, and
// AVERROR_EOF that the flush in Finish is complete. Any other code is an error.
void VideoWriter::WritePackets() {
  int result = 0;
  while ((result = avcodec_receive_packet(encoder_.get(), packet_.get())) == 0) {
    const auto known = pendingDurations_.find(packet_->pts);
    if (known != pendingDurations_.end()) {
      // A duration the encoder set itself is kept. The entry is erased either way, so the map
      // holds only frames still inside the encoder.
      if (packet_->duration <= 0) packet_->duration = known->second;
      pendingDurations_.erase(known);
    }
    av_packet_rescale_ts(packet_.get(), encoder_->time_base, videoStream_->time_base);
    packet_->stream_index = videoStream_->index;
    result = av_interleaved_write_frame(muxer_, packet_.get());
    if (result < 0) ThrowWriteError("cannot write a frame", result);
  }
  if (result != AVERROR(EAGAIN) && result != AVERROR_EOF) {
    ThrowWriteError("cannot encode a frame", result);
  }
}

// Packets of input streams that AddCopiedStream did not add are dropped without a word. When
// Convert returns false for a packet, nothing is written for it.
void VideoWriter::WriteCopiedPacket(AVPacket *packet, int sourceIndex) {
  const auto target = copiedStreams_.find(sourceIndex);
  if (target == copiedStreams_.end()) return;
  const auto converter = converters_.find(sourceIndex);
  if (converter == converters_.end()) {
    WritePacket(packet, target->second);
  } else if (converter->second->Convert(*packet, *convertedPacket_)) {
    WritePacket(convertedPacket_.get(), target->second);
  }
}

// Rescales from the time base the stream was added with to the one the muxer settled on. Example:
// after dts 7, a packet rounded to dts 7 and pts 7 gets 8 for both. pts is raised only when below
// the new dts, so pts never falls behind dts.
void VideoWriter::WritePacket(AVPacket *packet, int outputIndex) {
  AVStream *stream = muxer_->streams[outputIndex];
  av_packet_rescale_ts(packet, packetTimeBases_.at(outputIndex), stream->time_base);
  // A coarser time base (AVI's, a packet a tick) can round two packets to
  // one time, as a tiny packet where recordings were joined; the muxer
  // refuses that, so the later one moves a tick on, as ffmpeg moves it.
  if (packet->dts != AV_NOPTS_VALUE) {
    const auto last = lastDts_.find(outputIndex);
    if (last != lastDts_.end() && packet->dts <= last->second) {
      const int64_t moved = last->second + 1;
      if (packet->pts != AV_NOPTS_VALUE && packet->pts < moved) packet->pts = moved;
      packet->dts = moved;
    }
    lastDts_[outputIndex] = packet->dts;
  }
  packet->stream_index = outputIndex;
  // A byte position in the input file means nothing in the output.
  packet->pos = -1;
  const int result = av_interleaved_write_frame(muxer_, packet);
  if (result < 0) ThrowWriteError("cannot write stream #" + std::to_string(outputIndex), result);
}

// The steps run in order. A null frame flushes the encoder, WritePackets writes what it held until
// AVERROR_EOF, the trailer completes the file, and avio_flush pushes the last buffered bytes to
// the fd. Write errors are checked last, since AVIO may only record them in io_->error or in the
// sink.
void VideoWriter::Finish() {
  int result = avcodec_send_frame(encoder_.get(), nullptr);
  if (result < 0) ThrowWriteError("cannot finish encoding", result);
  WritePackets();
  result = av_write_trailer(muxer_);
  if (result < 0) ThrowWriteError("cannot finish the file", result);
  avio_flush(io_);
  if (io_->error < 0 || sink_.error != 0) ThrowWriteError("cannot finish the file", io_->error);
}

}  // namespace pelloran
