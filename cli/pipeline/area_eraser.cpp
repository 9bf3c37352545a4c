/*
 * Runs the erasure of one frame area: the constructor places the area's rectangles with the
 * FrameProcessor and, given a tolerance, builds a LossyStage from the processor's geometry. Per
 * frame, MakeWork sizes the buffers, Prepare turns the decoded pixels into the module's frame, and
 * Filter runs the module; Repaint or SettleMarks then finish the frame. Without a lossy stage
 * Filter writes the result into `erased` itself. With one, Filter only gathers marks, and the
 * later steps repaint from `decoded`. CopyArea and PasteArea move a rectangle between a whole
 * image and an area-sized one.
 */
#include "cli/pipeline/area_eraser.h"

#include <algorithm>

namespace pelloran {

AreaEraser::AreaEraser(FilterHost &host, const FrameArea &area, bool preview,
                       std::optional<int> tolerance)
    : area_(area),
      processor_(host, area.width(), area.height(), PictureOrigin{area.area.x0, area.area.y0}) {
  // Several rectangles go through PlaceRectangles. A single one goes through PlaceRectangle, the
  // only call that takes the preview flag. RectsInArea must return at least one rectangle here,
  // because front() of an empty vector is undefined.
  const std::vector<PictureRect> rects = area.RectsInArea();
  if (rects.size() > 1) {
    processor_.PlaceRectangles(rects);
  } else {
    processor_.PlaceRectangle(rects.front(), preview);
  }
  // The lossy stage is built last, from the geometry and work rectangle the processor has after
  // placement.
  if (tolerance) lossy_.emplace(processor_.geometry(), processor_.workRectangle(), *tolerance);
}

AreaEraser::Work AreaEraser::MakeWork(int channels) const {
  Work work;
  work.decoded = RgbImage(area_.width(), area_.height(), channels);
  // `erased` starts as a copy of `decoded`, so both share one size and channel count.
  work.erased = work.decoded;
  // One PIXEL_YC per unit of the geometry's capacity holds the module's frame.
  work.edit.resize(static_cast<size_t>(processor_.geometry().capacity()));
  return work;
}

void AreaEraser::Prepare(Work &work) const {
  processor_.ToModuleFrame(work.decoded, work.edit.data());
  if (lossy_) lossy_->Prepare(work.edit.data());
}

int64_t AreaEraser::Filter(Work &work, int frameIndex, int frameCount) {
  const int64_t marked = processor_.Filter(work.edit.data(), frameIndex, frameCount);
  if (lossy_) {
    lossy_->TakeMarks(processor_.marks(), work.marks);
  } else {
    // `erased` is reset to this frame's decoded pixels before the module's output is written into
    // it.
    work.erased = work.decoded;
    processor_.FromModuleFrame(work.edit.data(), work.erased);
  }
  return marked;
}

int64_t AreaEraser::Repaint(Work &work, int64_t marked) const {
  // Without a lossy stage Filter has already filled `erased`, so the module's count is passed
  // through.
  if (!lossy_) return marked;
  // The lossy stage repaints the picture as decoded, around the module's marks.
  work.erased = work.decoded;
  return lossy_->Finish(work.erased, work.marks);
}

int64_t AreaEraser::SettleMarks(Work &work) const {
  if (!lossy_) return work.marked;
  // A false result from SettleMarks counts as 0 pixels. Otherwise the count is PixelsRepainted
  // over the settled marks.
  return lossy_->SettleMarks(work.decoded, work.marks) ? PixelsRepainted(work.marks) : 0;
}

void CopyArea(const RgbImage &image, const WorkRectangle &area, RgbImage &target) {
  // `target` is reallocated only when its size or channel count differs, so repeated calls on one
  // area reuse its buffer.
  if (target.width != area.width() || target.height != area.height() ||
      target.channels != image.channels) {
    target = RgbImage(area.width(), area.height(), image.channels);
  }
  for (int row = 0; row < area.height(); ++row) {
    // Each source row starts x0 pixels in, counted in bytes as x0 times channels, and one target
    // row of rowBytes() is copied from there.
    const uint8_t *from = image.row(area.y0 + row) +
                          static_cast<size_t>(area.x0) * static_cast<size_t>(image.channels);
    std::copy(from, from + target.rowBytes(), target.row(row));
  }
}

void PasteArea(const RgbImage &source, const WorkRectangle &area, RgbImage &image) {
  // Nothing is resized here: `source` must already be area-sized, with `image`'s channel count.
  for (int row = 0; row < area.height(); ++row) {
    const uint8_t *from = source.row(row);
    std::copy(from, from + source.rowBytes(),
              image.row(area.y0 + row) +
                  static_cast<size_t>(area.x0) * static_cast<size_t>(image.channels));
  }
}

}  // namespace pelloran
