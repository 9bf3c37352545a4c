#include "cli/media/hdr_metadata.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "cli/cli_error.h"
#include "cli/interrupt.h"
#include "cli/media/video_reader.h"

namespace pelloran {

namespace {

// Enough to reach the first frame of any stream that interleaves its video
// with the other streams' packets; a file without a frame by then has none to give.
constexpr int kMostItemsToFirstFrame = 10000;

bool HdrTransfer(AVColorTransferCharacteristic transfer) {
  return transfer == AVCOL_TRC_SMPTE2084 || transfer == AVCOL_TRC_ARIB_STD_B67;
}

template <typename Item>
void TakeStreamItem(const AVStream &stream, AVPacketSideDataType type, std::optional<Item> &item) {
  size_t size = 0;
  const uint8_t *data = av_stream_get_side_data(&stream, type, &size);
  if (data == nullptr || size < sizeof(Item)) return;
  Item value;
  std::memcpy(&value, data, sizeof value);
  item = value;
}

template <typename Item>
void TakeFrameItem(const AVFrame &frame, AVFrameSideDataType type, std::optional<Item> &item) {
  if (item) return;
  const AVFrameSideData *data = av_frame_get_side_data(&frame, type);
  if (data == nullptr || data->size < sizeof(Item)) return;
  Item value;
  std::memcpy(&value, data->data, sizeof value);
  item = value;
}

void TakeFromFirstFrame(const VideoReader &reader, HdrMetadata &hdr) {
  // Opening a pipe again could wait for a writer that is gone.
  struct stat status {};
  if (::stat(reader.path().c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return;
  VideoReaderOptions options = reader.options();
  options.keepYuvFrames = true;
  options.anyPixelFormat = true;
  options.passOverDamage = true;
  options.decoderThreads = 1;
  try {
    VideoReader first(reader.path(), options);
    for (int item = 0; item < kMostItemsToFirstFrame; ++item) {
      const VideoReader::Item next = first.Next();
      if (next == VideoReader::Item::kEnd) break;
      if (next != VideoReader::Item::kFrame) continue;
      TakeFrameItem(first.yuvFrame(), AV_FRAME_DATA_MASTERING_DISPLAY_METADATA,
                    hdr.masteringDisplay);
      TakeFrameItem(first.yuvFrame(), AV_FRAME_DATA_CONTENT_LIGHT_LEVEL, hdr.contentLight);
      break;
    }
  } catch (const CliError &) {
    // The run itself reports what is wrong with the file.
  }
  // What this reading logged is not the damage of the reader the run goes on with.
  ClearInputDamage(false);
  ClearInputDamage(true);
  ThrowIfInterrupted();
}

int64_t InUnits(AVRational value, int64_t unitsPerOne) {
  if (value.den == 0) return 0;
  return av_rescale(value.num, unitsPerOne, value.den);
}

}  // namespace

HdrMetadata ReadHdrMetadata(const VideoReader &reader) {
  HdrMetadata hdr;
  const AVStream &stream = *reader.format()->streams[reader.videoStreamIndex()];
  TakeStreamItem(stream, AV_PKT_DATA_MASTERING_DISPLAY_METADATA, hdr.masteringDisplay);
  TakeStreamItem(stream, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, hdr.contentLight);
  // Decoding a frame costs a second opening of the file: only where the
  // metadata means something and some of it is missing.
  if ((!hdr.masteringDisplay || !hdr.contentLight) && HdrTransfer(reader.info().colorTransfer)) {
    TakeFromFirstFrame(reader, hdr);
  }
  return hdr;
}

std::string X264HdrParameters(const HdrMetadata &hdr) {
  std::string parameters;
  char text[256];
  const AVMasteringDisplayMetadata *display =
      hdr.masteringDisplay ? &*hdr.masteringDisplay : nullptr;
  // x264 takes the primaries and the luminance together or not at all.
  if (display != nullptr && display->has_primaries && display->has_luminance) {
    // x264 counts chromaticity in 0.00002 and luminance in 0.0001 cd/m2, as
    // the SEI does; FFmpeg keeps the primaries in red, green, blue order.
    constexpr int64_t kChromaticity = 50000, kLuminance = 10000;
    const auto x = [&](const AVRational *xy) { return InUnits(xy[0], kChromaticity); };
    const auto y = [&](const AVRational *xy) { return InUnits(xy[1], kChromaticity); };
    const AVRational *red = display->display_primaries[0];
    const AVRational *green = display->display_primaries[1];
    const AVRational *blue = display->display_primaries[2];
    const AVRational *white = display->white_point;
    std::snprintf(text, sizeof text,
                  "mastering-display=G(%" PRId64 ",%" PRId64 ")B(%" PRId64 ",%" PRId64 ")R(%" PRId64
                  ",%" PRId64 ")WP(%" PRId64 ",%" PRId64 ")L(%" PRId64 ",%" PRId64 ")",
                  x(green), y(green), x(blue), y(blue), x(red), y(red), x(white), y(white),
                  InUnits(display->max_luminance, kLuminance),
                  InUnits(display->min_luminance, kLuminance));
    parameters = text;
  }
  if (hdr.contentLight) {
    std::snprintf(text, sizeof text, "%scll=%u,%u", parameters.empty() ? "" : ":",
                  hdr.contentLight->MaxCLL, hdr.contentLight->MaxFALL);
    parameters += text;
  }
  return parameters;
}

}  // namespace pelloran
