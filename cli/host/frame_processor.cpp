#include "cli/host/frame_processor.h"

#include <algorithm>

#include "cli/cli_error.h"

namespace pelloran {

FrameProcessor::FrameProcessor(FilterHost &host, int w, int h)
    : host_(host),
      geometry_(PaddedGeometry(w, h)),
      edit_(static_cast<size_t>(geometry_.capacity())),
      temp_(static_cast<size_t>(geometry_.capacity())) {}

void FrameProcessor::PlaceRectangle(const std::optional<std::array<int, 4>> &rect, bool preview) {
  host_.setCheck(0, false);
  host_.setSaving(false);
  std::fill(edit_.begin(), edit_.end(), kSparePixel);
  host_.Run(edit_.data(), temp_.data(), geometry_, 0, 0);

  if (rect) {
    for (int index = 0; index < static_cast<int>(rect->size()); ++index) {
      host_.setTrack(index, (*rect)[static_cast<size_t>(index)]);
    }
  }
  host_.setCheck(0, preview);
  host_.setSaving(!preview);
  const std::string violation = host_.RangeViolation();
  if (!violation.empty()) throw CliError("--rect: " + violation, kExitUsage);
}

void FrameProcessor::Process(RgbImage &image, int frameIndex, int frameCount) {
  ImageToYc(image, geometry_, edit_.data());
  Filter(edit_.data(), frameIndex, frameCount);
  YcToImage(edit_.data(), geometry_, image);
}

void FrameProcessor::Filter(PIXEL_YC *edit, int frameIndex, int frameCount) {
  const int windowUpdates = host_.Run(edit, temp_.data(), geometry_, frameIndex, frameCount);
  if (windowUpdates == 0) return;
  const std::string violation = host_.RangeViolation();
  if (!violation.empty()) {
    throw CliError("the module changed its track ranges at frame " + std::to_string(frameIndex) +
                   ": " + violation);
  }
}

WorkRectangle FrameProcessor::workRectangle() const {
  WorkRectangle rect;
  if (host_.trackCount() < 4) return rect;
  rect.x0 = host_.track(0);
  rect.y0 = host_.track(1);
  rect.x1 = static_cast<int>(std::min<int64_t>(int64_t{rect.x0} + host_.track(2), geometry_.w - 1));
  rect.y1 = static_cast<int>(std::min<int64_t>(int64_t{rect.y0} + host_.track(3), geometry_.h - 1));
  return rect;
}

}  // namespace pelloran
