#include "cli/media/video_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/cli_error.h"
#include "cli/interrupt.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace pelloran {

namespace {

constexpr int kIoBufferSize = 1 << 16;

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

int64_t SeekFd(void *opaque, int64_t offset, int whence) {
  const int fd = static_cast<OutputSink *>(opaque)->fd;
  if ((whence & AVSEEK_SIZE) != 0) {
    struct stat status;
    return ::fstat(fd, &status) == 0 ? static_cast<int64_t>(status.st_size) : AVERROR(errno);
  }
  const off_t position = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  return position < 0 ? AVERROR(errno) : static_cast<int64_t>(position);
}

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
  av_dict_set(metadata, "DURATION", nullptr, 0);
  av_dict_set(metadata, "encoder", nullptr, 0);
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

void VideoWriter::Close() {
  encoder_.reset();
  avformat_free_context(muxer_);
  muxer_ = nullptr;
  if (io_ != nullptr) {
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
}

void VideoWriter::Open(int fd, bool seekable) {
  const std::string &name = name_;
  const VideoOutputFormat &outputFormat = spec_;
  const VideoContainer container = container_;
  InstallFfmpegLogCapture();
  sink_.fd = fd;
  int result = avformat_alloc_output_context2(&muxer_, nullptr, MuxerName(container), nullptr);
  if (result < 0 || muxer_ == nullptr) ThrowWriteError("cannot set up the muxer", result);
  auto *buffer = static_cast<unsigned char *>(av_malloc(kIoBufferSize));
  if (buffer == nullptr) throw std::bad_alloc();
  io_ = avio_alloc_context(buffer, kIoBufferSize, 1, &sink_, nullptr, WriteToFd,
                           seekable ? SeekFd : nullptr);
  if (io_ == nullptr) {
    av_free(buffer);
    throw std::bad_alloc();
  }
  muxer_->pb = io_;

  const AVCodec *codec = nullptr;
  AVPixelFormat pixelFormat = AV_PIX_FMT_NONE;
  AVDictionary *options = nullptr;
  if (container == VideoContainer::kMp4) {
    codec = avcodec_find_encoder_by_name("libx264rgb");
    if (codec == nullptr) {
      throw CliError(name +
                     ": this FFmpeg has no libx264rgb encoder for a lossless RGB .mp4; "
                     "use .mkv");
    }
    if (outputFormat.alpha)
      throw CliError(name + ": .mp4 cannot keep the video's alpha channel; use .mkv");
    pixelFormat = AV_PIX_FMT_RGB24;
    av_dict_set(&options, "qp", "0", 0);
    av_dict_set(&options, "preset", "fast", 0);
  } else {
    codec = avcodec_find_encoder(AV_CODEC_ID_FFV1);
    if (codec == nullptr) throw CliError(name + ": this FFmpeg has no FFV1 encoder");
    pixelFormat = outputFormat.alpha ? AV_PIX_FMT_BGRA : AV_PIX_FMT_BGR0;
    av_dict_set(&options, "level", "3", 0);
    av_dict_set(&options, "slicecrc", "1", 0);
  }

  encoder_.reset(avcodec_alloc_context3(codec));
  if (!encoder_) throw std::bad_alloc();
  encoder_->width = outputFormat.width;
  encoder_->height = outputFormat.height;
  encoder_->pix_fmt = pixelFormat;
  encoder_->sample_aspect_ratio = outputFormat.sampleAspectRatio;
  if (container == VideoContainer::kAvi) {
    // AVI stores one tick per frame; a finer time base would fill it with empty frames.
    if (outputFormat.frameRate.num <= 0 || outputFormat.frameRate.den <= 0) {
      av_dict_free(&options);
      throw CliError(name + ": the video's frame rate is unknown and .avi needs one; use .mkv");
    }
    encoder_->time_base = av_inv_q(outputFormat.frameRate);
  } else {
    encoder_->time_base = outputFormat.timeBase;
  }
  encoder_->framerate = outputFormat.frameRate;
  encoder_->colorspace = AVCOL_SPC_RGB;
  encoder_->color_range = AVCOL_RANGE_JPEG;
  encoder_->color_primaries = outputFormat.colorPrimaries;
  encoder_->color_trc = outputFormat.colorTransfer;
  encoder_->thread_count = 0;
  if ((muxer_->oformat->flags & AVFMT_GLOBALHEADER) != 0) {
    encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  }
  result = avcodec_open2(encoder_.get(), codec, &options);
  av_dict_free(&options);
  if (result < 0)
    ThrowWriteError(std::string("cannot open the ") + codec->name + " encoder", result);

  videoStream_ = avformat_new_stream(muxer_, nullptr);
  if (videoStream_ == nullptr) throw std::bad_alloc();
  result = avcodec_parameters_from_context(videoStream_->codecpar, encoder_.get());
  if (result < 0) ThrowWriteError("cannot set up the video stream", result);
  videoStream_->time_base = encoder_->time_base;
  videoStream_->avg_frame_rate = outputFormat.frameRate;
  videoStream_->r_frame_rate = outputFormat.frameRate;
  videoStream_->sample_aspect_ratio = outputFormat.sampleAspectRatio;

  frame_ = MakeFrame();
  packet_ = MakePacket();
}

void VideoWriter::ThrowWriteError(const std::string &what, int code) const {
  if (sink_.error != 0) throw CliError(name_ + ": write failed: " + ErrnoText(sink_.error));
  if (code == AVERROR_EXIT) ThrowIfInterrupted();
  const std::string detail = LastFfmpegError();
  throw CliError(name_ + ": " + what + ": " + AvErrorText(code) +
                 (detail.empty() ? "" : " (" + detail + ")"));
}

void VideoWriter::AddCopiedStream(const AVStream &source) {
  const AVCodecParameters &parameters = *source.codecpar;
  // Attachments are not coded streams; only Matroska takes them, and it takes any.
  if (parameters.codec_type != AVMEDIA_TYPE_ATTACHMENT &&
      avformat_query_codec(muxer_->oformat, parameters.codec_id, FF_COMPLIANCE_NORMAL) == 0) {
    const char *type = av_get_media_type_string(parameters.codec_type);
    throw CliError(name_ + ": " + ContainerLabel(container_) + " cannot hold stream #" +
                   std::to_string(source.index) + " (" + (type ? type : "data") + ", " +
                   avcodec_get_name(parameters.codec_id) + ") unchanged; use .mkv");
  }
  copiedStreams_[source.index] =
      AddPacketStream(parameters, source.time_base, source.metadata, source.disposition);
}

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

void VideoWriter::CopyGlobalMetadata(const AVFormatContext &source) {
  av_dict_copy(&muxer_->metadata, source.metadata, 0);
  DropDerivedTags(&muxer_->metadata);
  for (unsigned i = 0; i < source.nb_chapters; ++i) {
    const AVChapter &from = *source.chapters[i];
    auto *chapter = static_cast<AVChapter *>(av_mallocz(sizeof(AVChapter)));
    if (chapter == nullptr) throw std::bad_alloc();
    chapter->id = from.id;
    chapter->time_base = from.time_base;
    chapter->start = from.start;
    chapter->end = from.end;
    av_dict_copy(&chapter->metadata, from.metadata, 0);
    av_dynarray_add(&muxer_->chapters, reinterpret_cast<int *>(&muxer_->nb_chapters), chapter);
  }
}

void VideoWriter::Begin() {
  const int result = avformat_write_header(muxer_, nullptr);
  if (result < 0) ThrowWriteError("cannot start the file", result);
  begun_ = true;
}

void VideoWriter::WriteFrame(const RgbImage &image, int64_t pts, int64_t duration) {
  // The encoder is done with the previous frame's buffer unless it keeps a
  // reference; then a new buffer is made rather than writing into its copy.
  int result = 0;
  if (frame_->buf[0] == nullptr) {
    frame_->format = encoder_->pix_fmt;
    frame_->width = spec_.width;
    frame_->height = spec_.height;
    result = av_frame_get_buffer(frame_.get(), 0);
  } else {
    result = av_frame_make_writable(frame_.get());
  }
  if (result < 0) ThrowWriteError("cannot allocate a frame", result);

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
      out[3] = image.hasAlpha() ? in[3] : 0xFF;
    }
  }

  int64_t encoderPts =
      av_rescale_q_rnd(pts, spec_.timeBase, encoder_->time_base,
                       static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
  // Muxers need rising timestamps; coarser ticks (AVI) can merge neighbours.
  if (lastPts_ != INT64_MIN && encoderPts <= lastPts_) encoderPts = lastPts_ + 1;
  lastPts_ = encoderPts;
  frame_->pts = encoderPts;
  if (duration > 0) {
    pendingDurations_[encoderPts] = av_rescale_q(duration, spec_.timeBase, encoder_->time_base);
  }
  result = avcodec_send_frame(encoder_.get(), frame_.get());
  if (result < 0) ThrowWriteError("cannot encode a frame", result);
  WritePackets();
}

void VideoWriter::WritePackets() {
  int result = 0;
  while ((result = avcodec_receive_packet(encoder_.get(), packet_.get())) == 0) {
    const auto known = pendingDurations_.find(packet_->pts);
    if (known != pendingDurations_.end()) {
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

void VideoWriter::WriteCopiedPacket(AVPacket *packet, int sourceIndex) {
  const auto target = copiedStreams_.find(sourceIndex);
  if (target != copiedStreams_.end()) WritePacket(packet, target->second);
}

void VideoWriter::WritePacket(AVPacket *packet, int outputIndex) {
  AVStream *stream = muxer_->streams[outputIndex];
  av_packet_rescale_ts(packet, packetTimeBases_.at(outputIndex), stream->time_base);
  packet->stream_index = outputIndex;
  packet->pos = -1;
  const int result = av_interleaved_write_frame(muxer_, packet);
  if (result < 0) ThrowWriteError("cannot write stream #" + std::to_string(outputIndex), result);
}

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
