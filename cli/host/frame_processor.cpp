/*
 * Runs the module on pictures of one size. The constructor sizes the edit and scratch buffers from
 * the bordered geometry. PlaceRectangle or PlaceRectangles then sets the rectangles once. Each
 * frame goes through ToModuleFrame, Filter and FromModuleFrame in that order. Filter calls the
 * host once per rectangle and counts the marks each call leaves in the scratch buffer. With
 * several rectangles it gathers those marks into allMarks_, because every call reuses the scratch
 * buffer. rectSides_ chooses which border sides the conversion fills with background estimates.
 */
#include "cli/host/frame_processor.h"

#include <algorithm>
#include <stdexcept>

#include "cli/cli_error.h"

namespace pelloran {

namespace {

// The track bars the command sets: x, y, w, h.
constexpr int kRectangleTracks = 4;

// A side counts only when the rectangle touches that edge exactly: x 10, w 90 in a 100-wide
// picture gives kRightSide, since 10 + 90 == 100. Callers have already checked that the rectangle
// lies inside the picture.
BorderSides SidesReached(const PictureRect &rect, int pictureW, int pictureH) {
  BorderSides sides = kNoSide;
  if (rect.x == 0) sides |= kLeftSide;
  if (rect.y == 0) sides |= kTopSide;
  if (rect.x + rect.w == pictureW) sides |= kRightSide;
  if (rect.y + rect.h == pictureH) sides |= kBottomSide;
  return sides;
}

}  // namespace

FrameProcessor::FrameProcessor(FilterHost &host, int pictureW, int pictureH, PictureOrigin origin)
    : host_(host),
      geometry_(BorderedGeometry(pictureW, pictureH)),
      origin_(origin),
      edit_(static_cast<size_t>(geometry_.capacity())),
      temp_(static_cast<size_t>(geometry_.capacity())) {}

void FrameProcessor::PlaceRectangle(const PictureRect &rect, bool preview) {
  if (rect.empty() || rect.x < 0 || rect.y < 0 || rect.x + rect.w > geometry_.pictureW() ||
      rect.y + rect.h > geometry_.pictureH()) {
    throw std::invalid_argument("PlaceRectangle: " + rect.text() + " is not inside the picture");
  }
  // Preview and saving are cleared for the blank run, which uses frame index and count 0 on
  // spare-grey content, so the module sees default state and no stale pixels.
  host_.setCheck(0, false);
  host_.setSaving(false);
  std::fill(edit_.begin(), edit_.end(), kSparePixel);
  host_.Run(edit_.data(), temp_.data(), geometry_, 0, 0);

  // Replaces any earlier list, so rectangles placed by an earlier PlaceRectangles call stop
  // applying.
  rects_.assign(1, rect);
  rectSides_ = SidesReached(rect, geometry_.pictureW(), geometry_.pictureH());
  SetRectangleTracks(rect);
  host_.setCheck(0, preview);
  host_.setSaving(!preview);
  // The first kRectangleTracks bars are the command's own and are left out of the range check.
  const std::string violation = host_.RangeViolation(kRectangleTracks);
  if (!violation.empty()) throw CliError(violation, kExitUsage);
}

void FrameProcessor::PlaceRectangles(const std::vector<PictureRect> &rects) {
  if (rects.empty()) throw std::invalid_argument("PlaceRectangles: no rectangle");
  // The first rectangle runs the blank frame and sets non-preview mode; the loop then adds every
  // rectangle's sides to rectSides_, the first one's again.
  PlaceRectangle(rects.front(), false);
  for (const PictureRect &rect : rects) {
    if (rect.empty() || rect.x < 0 || rect.y < 0 || rect.x + rect.w > geometry_.pictureW() ||
        rect.y + rect.h > geometry_.pictureH()) {
      throw std::invalid_argument("PlaceRectangles: " + rect.text() + " is not inside the picture");
    }
    rectSides_ |= SidesReached(rect, geometry_.pictureW(), geometry_.pictureH());
  }
  rects_ = rects;
  // Zeroed so that pixels outside every rectangle read as unmarked in marks().
  if (rects_.size() > 1) allMarks_.assign(temp_.size(), PIXEL_YC{0, 0, 0});
}

void FrameProcessor::SetRectangleTracks(const PictureRect &rect) {
  // Only the position moves by the border; width and height are sizes and stay as they are.
  host_.setTrack(0, rect.x + kFrameBorder);
  host_.setTrack(1, rect.y + kFrameBorder);
  host_.setTrack(2, rect.w);
  host_.setTrack(3, rect.h);
}

int64_t FrameProcessor::Process(RgbImage &image, int frameIndex, int frameCount) {
  ToModuleFrame(image, edit_.data());
  const int64_t repainted = Filter(edit_.data(), frameIndex, frameCount);
  FromModuleFrame(edit_.data(), image);
  return repainted;
}

void FrameProcessor::ToModuleFrame(const RgbImage &image, PIXEL_YC *edit) const {
  ImageToYc(image, geometry_, edit, rectSides_, origin_);
}

void FrameProcessor::FromModuleFrame(const PIXEL_YC *edit, RgbImage &image) const {
  YcToImage(edit, geometry_, image);
}

int64_t FrameProcessor::Filter(PIXEL_YC *edit, int frameIndex, int frameCount) {
  int64_t marks = 0;
  for (const PictureRect &rect : rects_) {
    // Several processors (one an area) may share the host and its track values.
    SetRectangleTracks(rect);
    const int windowUpdates = host_.Run(edit, temp_.data(), geometry_, frameIndex, frameCount);
    // Track ranges are checked again only when the run reported window updates.
    if (windowUpdates > 0) {
      const std::string violation = host_.RangeViolation(kRectangleTracks);
      if (!violation.empty()) {
        throw CliError("the module changed its track ranges at frame " +
                       std::to_string(frameIndex) + ": " + violation);
      }
    }
    marks += CountMarks(rect);
    if (rects_.size() > 1) {
      // The next call overwrites the scratch buffer; the rectangles do not overlap.
      for (int row = rect.y; row < rect.y + rect.h; ++row) {
        // The copy goes row by row because consecutive rows lie maxW pixels apart in the buffer.
        const int64_t start = geometry_.PictureIndex(rect.x, row);
        std::copy(temp_.begin() + start, temp_.begin() + start + rect.w, allMarks_.begin() + start);
      }
    }
  }
  return marks;
}

int64_t FrameProcessor::CountMarks(const PictureRect &rect) const {
  int64_t marks = 0;
  for (int row = rect.y; row < rect.y + rect.h; ++row) {
    const PIXEL_YC *line = temp_.data() + geometry_.PictureIndex(rect.x, row);
    int rowMarks = 0;
    for (int column = 0; column < rect.w; ++column) rowMarks += IsModuleMark(line[column]) ? 1 : 0;
    marks += rowMarks;
  }
  return marks;
}

WorkRectangle FrameProcessor::workRectangle() const {
  // Before any rectangle is placed the box is empty. Rectangles (0,0,10,10) and (20,5,5,5) give x0
  // 0, y0 0, x1 25, y1 10.
  if (rects_.empty()) return WorkRectangle{};
  WorkRectangle box{rects_.front().x, rects_.front().y, rects_.front().x + rects_.front().w,
                    rects_.front().y + rects_.front().h};
  for (const PictureRect &rect : rects_) {
    box.x0 = std::min(box.x0, rect.x);
    box.y0 = std::min(box.y0, rect.y);
    box.x1 = std::max(box.x1, rect.x + rect.w);
    box.y1 = std::max(box.y1, rect.y + rect.h);
  }
  return box;
}

}  // namespace pelloran
