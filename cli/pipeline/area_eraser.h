// The erasure of one area of every frame of a video: the area's pixels lent
// to the module in a frame of their own (see frame_area.h for why that gives
// what the whole frame would), the module's calls on its rectangles, and with
// a lossy stage the cleaning before and the repaint after them.
#ifndef PELLORAN_CLI_PIPELINE_AREA_ERASER_H
#define PELLORAN_CLI_PIPELINE_AREA_ERASER_H

#include <cstdint>
#include <optional>
#include <vector>

#include "cli/host/filter_host.h"
#include "cli/host/frame_area.h"
#include "cli/host/frame_processor.h"
#include "cli/media/rgb_image.h"
#include "cli/restore/lossy_stage.h"

namespace pelloran {

class AreaEraser {
 public:
  // With `tolerance` the lossy stage runs at it; without, the module alone.
  AreaEraser(FilterHost &host, const FrameArea &area, bool preview, std::optional<int> tolerance);

  // One frame's buffers for this area, reused from frame to frame.
  struct Work {
    RgbImage decoded;  // the area as decoded; the caller fills it
    RgbImage erased;   // the area after the erasure
    std::vector<PIXEL_YC> edit;
    MarkMap marks;
    int64_t marked = 0;  // by the module, between Filter and Repaint
  };
  Work MakeWork(int channels) const;

  // Turns `decoded` into the module's frame, cleaned with a lossy stage. Any
  // thread, several frames at once.
  void Prepare(Work &work) const;
  // The module's calls: with a lossy stage its marks are taken into `marks`,
  // without one its result into `erased`. Returns the pixels it marked. One
  // frame at a time, in order, on one thread.
  int64_t Filter(Work &work, int frameIndex, int frameCount);
  // With a lossy stage, `erased` repainted around the marks; returns the
  // pixels repainted (without one, `marked`). Any thread, several frames at once.
  int64_t Repaint(Work &work, int64_t marked) const;
  // With a lossy stage, Repaint's first half only: the marks settled, for a
  // repaint to come (lossyStage()->Repaint on `decoded`); returns the pixels
  // that repaint covers. Any thread, several frames at once.
  int64_t SettleMarks(Work &work) const;
  // Both, one after the other.
  int64_t Erase(Work &work, int frameIndex, int frameCount) {
    return Repaint(work, Filter(work, frameIndex, frameCount));
  }

  const FrameArea &area() const { return area_; }
  const FrameProcessor &processor() const { return processor_; }
  const LossyStage *lossyStage() const { return lossy_ ? &*lossy_ : nullptr; }

 private:
  FrameArea area_;
  FrameProcessor processor_;
  std::optional<LossyStage> lossy_;
};

// The area `area` of `image` into `target` (resized to fit), and back.
void CopyArea(const RgbImage &image, const WorkRectangle &area, RgbImage &target);
void PasteArea(const RgbImage &source, const WorkRectangle &area, RgbImage &image);

}  // namespace pelloran

#endif  // PELLORAN_CLI_PIPELINE_AREA_ERASER_H
