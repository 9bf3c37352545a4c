#include "cli/host/frame_processor.h"

#include <algorithm>
#include <stdexcept>

#include "cli/cli_error.h"

namespace pelloran {

namespace {

// The track bars the command sets: x, y, w, h.
constexpr int kRectangleTracks = 4;

// The module leaves (4096, 0, 0) in ycp_temp at each pixel it marks and
// (0, 0, 0) everywhere else, so y alone tells a mark.
constexpr short kMarkY = 4096;

BorderSides SidesReached(const PictureRect &rect, int pictureW, int pictureH) {
  BorderSides sides = kNoSide;
  if (rect.x == 0) sides |= kLeftSide;
  if (rect.y == 0) sides |= kTopSide;
  if (rect.x + rect.w == pictureW) sides |= kRightSide;
  if (rect.y + rect.h == pictureH) sides |= kBottomSide;
  return sides;
}

}  // namespace

FrameProcessor::FrameProcessor(FilterHost &host, int pictureW, int pictureH)
    : host_(host),
      geometry_(BorderedGeometry(pictureW, pictureH)),
      edit_(static_cast<size_t>(geometry_.capacity())),
      temp_(static_cast<size_t>(geometry_.capacity())) {}

void FrameProcessor::PlaceRectangle(const PictureRect &rect, bool preview) {
  if (rect.empty() || rect.x < 0 || rect.y < 0 || rect.x + rect.w > geometry_.pictureW() ||
      rect.y + rect.h > geometry_.pictureH()) {
    throw std::invalid_argument("PlaceRectangle: " + rect.text() + " is not inside the picture");
  }
  host_.setCheck(0, false);
  host_.setSaving(false);
  std::fill(edit_.begin(), edit_.end(), kSparePixel);
  host_.Run(edit_.data(), temp_.data(), geometry_, 0, 0);

  rect_ = rect;
  rectSides_ = SidesReached(rect, geometry_.pictureW(), geometry_.pictureH());
  host_.setTrack(0, rect.x + kFrameBorder);
  host_.setTrack(1, rect.y + kFrameBorder);
  host_.setTrack(2, rect.w);
  host_.setTrack(3, rect.h);
  host_.setCheck(0, preview);
  host_.setSaving(!preview);
  const std::string violation = host_.RangeViolation(kRectangleTracks);
  if (!violation.empty()) throw CliError(violation, kExitUsage);
}

int64_t FrameProcessor::Process(RgbImage &image, int frameIndex, int frameCount) {
  ToModuleFrame(image, edit_.data());
  const int64_t repainted = Filter(edit_.data(), frameIndex, frameCount);
  FromModuleFrame(edit_.data(), image);
  return repainted;
}

void FrameProcessor::ToModuleFrame(const RgbImage &image, PIXEL_YC *edit) const {
  ImageToYc(image, geometry_, edit, rectSides_);
}

void FrameProcessor::FromModuleFrame(const PIXEL_YC *edit, RgbImage &image) const {
  YcToImage(edit, geometry_, image);
}

int64_t FrameProcessor::Filter(PIXEL_YC *edit, int frameIndex, int frameCount) {
  const int windowUpdates = host_.Run(edit, temp_.data(), geometry_, frameIndex, frameCount);
  if (windowUpdates > 0) {
    const std::string violation = host_.RangeViolation(kRectangleTracks);
    if (!violation.empty()) {
      throw CliError("the module changed its track ranges at frame " + std::to_string(frameIndex) +
                     ": " + violation);
    }
  }
  return CountMarks();
}

int64_t FrameProcessor::CountMarks() const {
  int64_t marks = 0;
  for (int row = rect_.y; row < rect_.y + rect_.h; ++row) {
    const PIXEL_YC *line = temp_.data() + geometry_.PictureIndex(rect_.x, row);
    int rowMarks = 0;
    for (int column = 0; column < rect_.w; ++column) rowMarks += line[column].y == kMarkY ? 1 : 0;
    marks += rowMarks;
  }
  return marks;
}

WorkRectangle FrameProcessor::workRectangle() const {
  return WorkRectangle{rect_.x, rect_.y, rect_.x + rect_.w, rect_.y + rect_.h};
}

}  // namespace pelloran
