// The temporal stage of the lossy-input erasure for video: the pixels the
// per-frame stage repainted take the background that other frames show at the
// same scene point, so text that scrolls over a still scene, or a scene that
// pans under still text, comes back as the scene and not as a smeared band.
//
// Frames arrive in order. Each keeps, for as long as it can serve as a source,
// only the area around the work rectangle as decoded, its brightness and where
// it is bare (far enough from its own marks that no codec halo reaches); a
// frame is finished once the frames up to `window` after it have arrived, so
// output lags input by the look-ahead and memory is bounded by the window.
//
// Motion between neighbouring frames is a shift of the whole area, measured on
// bare pixels; a frame that no shift brings close to the one before starts a
// new shot, and nothing is ever taken across that cut. A source is used for a
// part of the rectangle only where, shifted, it agrees with the target's own
// bare pixels there within codec noise, and for a pixel only where most of
// the target's bare pixels right around it agree too (a panel that stands
// still over a moving scene: its surroundings agree, the scene under it
// would be read from outside it). Each pixel takes the mean of up to four
// observations, nearest in time first, less those whose brightness is far from
// the others'. Pixels no other frame shows keep the previous frame's fill where
// background and hole stayed as they were, and are filled from their new
// surroundings elsewhere (the per-frame fill stands where nothing was found).
#ifndef PELLORAN_CLI_TEMPORAL_TEMPORAL_STAGE_H
#define PELLORAN_CLI_TEMPORAL_TEMPORAL_STAGE_H

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "cli/host/work_rectangle.h"
#include "cli/media/rgb_image.h"
#include "cli/restore/natural_marks.h"

namespace pelloran {

// How far around the rectangle frames are kept, in pixels: a scene point
// hidden in one frame is found up to this far away in another.
inline constexpr int kMotionMargin = 64;
// How far the background may move from one frame to the next and still be
// followed.
inline constexpr int kLargestStep = 24;

// --window's default and largest value, in seconds each way.
inline constexpr double kDefaultWindowSeconds = 2.0;
inline constexpr int kMaxWindowSeconds = 10;
// More frames each way than this are never kept, whatever the rate.
inline constexpr int kMaxWindowFrames = 240;

// The area the stage needs around `rect`: the rectangle grown by
// kMotionMargin, within the picture.
WorkRectangle TemporalArea(const WorkRectangle &rect, int pictureW, int pictureH);

// Frames each way for a window of `seconds` at `framesPerSecond` (0 when
// either is 0 or less), at most kMaxWindowFrames.
int WindowFrames(double seconds, double framesPerSecond);

struct TemporalFrame {
  int index = 0;
  RgbImage area;  // the finished area, as handed in for `spatial`, with the fill from other frames
};

// What the stage did, over the frames it returned.
struct TemporalTotals {
  int64_t frames = 0;
  int64_t repainted = 0;   // pixels it could change (the per-frame stage's)
  int64_t fromOthers = 0;  // of those, filled from other frames
  int64_t carried = 0;     // kept from the previous frame's fill
  int64_t cuts = 0;        // shot changes seen
};

// The per-frame stage's repaint of an area as decoded, around its marks:
// it changes no pixel farther than two from a mark.
using RepaintArea = std::function<void(RgbImage &area, const MarkMap &marks)>;

class TemporalStage {
 public:
  // `area` and `rect` (inside it) are in picture coordinates; `window` is the
  // number of frames looked at each way (0: every frame as the per-frame stage
  // left it). `repaint`, for PushUnrepainted, is called from the thread that
  // pushes.
  TemporalStage(const WorkRectangle &area, const WorkRectangle &rect, int window,
                RepaintArea repaint = nullptr);
  ~TemporalStage();
  TemporalStage(const TemporalStage &) = delete;
  TemporalStage &operator=(const TemporalStage &) = delete;

  // Hands over the next frame: `decoded` is the area as decoded, `spatial` the
  // same after the per-frame stage repainted it from `marks` (relative to the
  // rectangle, as Finish left them). A frame with `returned` false (one just
  // before or after the part being written) only serves as a source and never
  // comes back. Appends the frames finished now to `finished`, in order.
  void Push(int index, const RgbImage &decoded, const RgbImage &spatial, const MarkMap &marks,
            bool returned, std::vector<TemporalFrame> &finished);
  void Push(int index, const RgbImage &decoded, const RgbImage &spatial, const MarkMap &marks,
            std::vector<TemporalFrame> &finished) {
    Push(index, decoded, spatial, marks, true, finished);
  }

  // The same for a frame the per-frame stage has not repainted: the stage
  // repaints it only if some pixel of that repaint would show in the result,
  // which is then the same as Push's. Needs `repaint`.
  void PushUnrepainted(int index, const RgbImage &decoded, const MarkMap &marks, bool returned,
                       std::vector<TemporalFrame> &finished);

  // At the end of input: appends every frame still waiting to come back, in order.
  void Flush(std::vector<TemporalFrame> &finished) {
    while (FlushOne(finished)) {
    }
  }
  // The same a frame at a time, so that each can be passed on before the
  // next is made; false once none is left.
  bool FlushOne(std::vector<TemporalFrame> &finished);

  int window() const { return window_; }
  const TemporalTotals &totals() const { return totals_; }
  // Bytes held for frames now; bounded by the window.
  int64_t bytesHeld() const;

  struct Frame;
  struct Anchor;
  struct Previous;
  struct Buffers;

 private:
  // `spatial` null: the frame's marks are kept, to repaint it if need be.
  void Add(int index, const RgbImage &decoded, const RgbImage *spatial, const MarkMap &marks,
           bool returned, std::vector<TemporalFrame> &finished);
  void FinishNext(std::vector<TemporalFrame> &finished);
  void DropOldSources();

  WorkRectangle area_;
  WorkRectangle rect_;  // in the area's coordinates
  int window_;
  RepaintArea repaint_;
  // Frames from the oldest still needed as a source to the newest pushed;
  // `next_` indexes the first not yet finished.
  std::deque<std::unique_ptr<Frame>> frames_;
  size_t next_ = 0;
  int segment_ = 0;
  double offsetX_ = 0, offsetY_ = 0;  // the newest frame's place in its shot
  double typical_;                    // what the shot's frames usually differ by after their shift
  // The last finished frame's output and which of its pixels no other frame
  // showed, for a steady fill of what stays hidden.
  std::unique_ptr<Previous> previous_;
  // The frame the newest frames' shifts are measured against.
  std::unique_ptr<Anchor> anchor_;
  TemporalTotals totals_;
  // A frame's work buffers and those of a frame gone out of the window,
  // reused: fresh blocks this size are faulted in page by page.
  std::unique_ptr<Buffers> buffers_;
};

}  // namespace pelloran

#endif  // PELLORAN_CLI_TEMPORAL_TEMPORAL_STAGE_H
