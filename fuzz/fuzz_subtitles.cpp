// The subtitle converter on arbitrary bytes read as a container: every text
// subtitle stream FFmpeg finds is converted, packet by packet, to ASS (what
// Matroska gets) and to mov_text (what MP4 gets), as a run does for an output
// that cannot hold it. Every input must end in converted packets or a
// CliError; a crash, leak or any other exception is a finding. The seeds are
// Matroska and MP4 files with SubRip, ASS and mov_text streams.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "cli/cli_error.h"
#include "cli/media/ffmpeg_support.h"
#include "cli/media/subtitle_converter.h"

namespace {

constexpr int kMaxPackets = 256;
constexpr int kIoBufferSize = 4096;
// Font sizes scale with the frame; without a video stream, a common one.
constexpr int kDefaultW = 640;
constexpr int kDefaultH = 360;

struct MemoryInput {
  const uint8_t *bytes;
  size_t size;
  size_t at = 0;
};

int ReadInput(void *opaque, uint8_t *buffer, int wanted) {
  MemoryInput &input = *static_cast<MemoryInput *>(opaque);
  const size_t count = std::min(static_cast<size_t>(wanted), input.size - input.at);
  if (count == 0) return AVERROR_EOF;
  std::memcpy(buffer, input.bytes + input.at, count);
  input.at += count;
  return static_cast<int>(count);
}

int64_t SeekInput(void *opaque, int64_t offset, int whence) {
  MemoryInput &input = *static_cast<MemoryInput *>(opaque);
  const auto size = static_cast<int64_t>(input.size);
  if ((whence & AVSEEK_SIZE) != 0) return size;
  int64_t target = offset;
  if ((whence & 3) == SEEK_CUR) target += static_cast<int64_t>(input.at);
  if ((whence & 3) == SEEK_END) target += size;
  if (target < 0 || target > size) return AVERROR(EINVAL);
  input.at = static_cast<size_t>(target);
  return target;
}

struct Demuxer {
  AVFormatContext *format = nullptr;
  AVIOContext *io = nullptr;
  ~Demuxer() {
    avformat_close_input(&format);
    if (io != nullptr) av_freep(&io->buffer);
    avio_context_free(&io);
  }
};

void ConvertAll(const uint8_t *bytes, size_t size) {
  MemoryInput input{bytes, size};
  Demuxer demuxer;
  auto *buffer = static_cast<uint8_t *>(av_malloc(kIoBufferSize));
  if (buffer == nullptr) throw std::bad_alloc();
  demuxer.io = avio_alloc_context(buffer, kIoBufferSize, 0, &input, ReadInput, nullptr, SeekInput);
  if (demuxer.io == nullptr) {
    av_free(buffer);
    throw std::bad_alloc();
  }
  demuxer.format = avformat_alloc_context();
  if (demuxer.format == nullptr) throw std::bad_alloc();
  demuxer.format->pb = demuxer.io;
  demuxer.format->flags |= AVFMT_FLAG_CUSTOM_IO;
  // The containers that hold text subtitles; their headers give the streams'
  // codecs and styles, so nothing needs decoding to find them.
  demuxer.format->format_whitelist = av_strdup("matroska,mov");
  if (demuxer.format->format_whitelist == nullptr) throw std::bad_alloc();
  if (avformat_open_input(&demuxer.format, nullptr, nullptr, nullptr) < 0) return;

  int w = kDefaultW, h = kDefaultH;
  for (unsigned index = 0; index < demuxer.format->nb_streams; ++index) {
    const AVCodecParameters &parameters = *demuxer.format->streams[index]->codecpar;
    if (parameters.codec_type == AVMEDIA_TYPE_VIDEO && parameters.width > 0 &&
        parameters.height > 0 && parameters.width <= 16384 && parameters.height <= 16384) {
      w = parameters.width;
      h = parameters.height;
      break;
    }
  }
  // Each text stream to each target but its own codec, one converter a pair.
  std::vector<std::vector<std::unique_ptr<pelloran::SubtitleConverter>>> converters(
      demuxer.format->nb_streams);
  for (unsigned index = 0; index < demuxer.format->nb_streams; ++index) {
    const AVStream &stream = *demuxer.format->streams[index];
    if (stream.codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE ||
        !pelloran::SubtitleConverter::CanConvert(stream.codecpar->codec_id)) {
      continue;
    }
    for (const AVCodecID target : {AV_CODEC_ID_ASS, AV_CODEC_ID_MOV_TEXT}) {
      if (target == stream.codecpar->codec_id) continue;
      try {
        converters[index].push_back(
            std::make_unique<pelloran::SubtitleConverter>(stream, target, w, h, "input"));
      } catch (const pelloran::CliError &) {
        // A stream whose header FFmpeg refuses is reported, not converted.
      }
    }
  }
  pelloran::AvPacketPtr packet = pelloran::MakePacket();
  pelloran::AvPacketPtr converted = pelloran::MakePacket();
  for (int count = 0; count < kMaxPackets; ++count) {
    av_packet_unref(packet.get());
    if (av_read_frame(demuxer.format, packet.get()) < 0) break;
    const auto index = static_cast<size_t>(packet->stream_index);
    if (index >= converters.size()) continue;
    for (const auto &converter : converters[index]) {
      try {
        converter->Convert(*packet, *converted);
      } catch (const pelloran::CliError &) {
        // A damaged packet is an expected outcome; the next one is tried.
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  av_log_set_level(AV_LOG_QUIET);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
  try {
    ConvertAll(bytes, size);
  } catch (const pelloran::CliError &) {
    // A refused file is an expected outcome.
  }
  return 0;
}
