// The lossy-input stage: lets the module's exact rule find text in frames
// that went through a lossy or chroma-subsampled codec, and finishes the
// erasure around what the module marked.
//
// Before the module's call the converted frame is cleaned inside the work
// rectangle and the reach of its diagonal runs: near-black pixels below and
// right of a clearly different pixel become exact black, and a pixel within
// the tolerance of its up-left neighbour takes that neighbour's value, so a
// glyph's diagonal runs are identical again and end in black. After the call
// the module's marks are read from the scratch buffer, those of natural
// content dropped and strokes longer than a cleaned run completed over dark
// ground; the picture as decoded is then repainted over the marks and a
// one-pixel ring around them (where codec halos sit), and one pixel farther
// in colour only (where 4:2:0 chroma bleeds), inside the rectangle only.
// Nothing else of the picture changes.
#ifndef PELLORAN_CLI_RESTORE_LOSSY_STAGE_H
#define PELLORAN_CLI_RESTORE_LOSSY_STAGE_H

#include <cstdint>
#include <vector>

#include "cli/host/frame_buffers.h"
#include "cli/host/work_rectangle.h"
#include "cli/media/rgb_image.h"
#include "cli/restore/natural_marks.h"
#include "host/filter.h"

namespace pelloran {

// --tolerance, in 8-bit levels: how far codec noise may move a text pixel's
// colour from its up-left neighbour's and black from exact black.
inline constexpr int kDefaultTolerance = 10;
inline constexpr int kMaxTolerance = 64;

// `mask` (one byte a pixel, 0 or 1, rows of `width`) grown by `reach` pixels
// every way (a square around each set pixel), within width x height.
std::vector<uint8_t> GrowMask(const std::vector<uint8_t> &mask, int width, int height, int reach);

class LossyStage {
 public:
  // `rect` is the work rectangle in picture coordinates; the picture's pixels
  // sit in the buffers as `geometry` says, inside their border.
  LossyStage(const FrameGeometry &geometry, const WorkRectangle &rect, int tolerance);

  // Cleans the converted picture in `edit` (geometry's buffer) for detection;
  // the border around it stays as it is.
  void Prepare(PIXEL_YC *edit) const;

  // Reads the marks the module left in its scratch buffer `temp`.
  void TakeMarks(const PIXEL_YC *temp, MarkMap &marks) const;

  // Clears the marks that natural content of `picture` (as decoded) left,
  // as finding text wants them (Finish keeps more of the text's own).
  void DropNaturalMarks(const RgbImage &picture, MarkMap &marks) const;

  // Repaints the marks and a one-pixel ring around them in `image`, the
  // picture as decoded (not the cleaned frame), and the colour of one more
  // pixel around that at its own brightness; alpha stays. Natural content's
  // marks are dropped from `marks` first, and the first pixels of a long
  // stroke over dark ground added. Returns how many pixels it repainted,
  // wholly or in colour.
  int64_t Finish(RgbImage &image, MarkMap &marks) const;
  // Finish in two halves: the marks settled as read in `image` (as decoded),
  // false when none is left; then `image` repainted around them, which
  // returns how many pixels it repainted.
  bool SettleMarks(const RgbImage &image, MarkMap &marks) const;
  int64_t Repaint(RgbImage &image, const MarkMap &marks) const;

  const WorkRectangle &rect() const { return rect_; }
  int tolerance() const { return tolerance_; }

 private:
  // The largest channel value counted as dark.
  int Darkest() const;

  FrameGeometry geometry_;
  WorkRectangle rect_;
  WorkRectangle cleaned_;  // the rectangle and the reach of its runs, within the picture
  int tolerance_;
};

// How many pixels Repaint repaints around settled `marks`, without repainting.
int64_t PixelsRepainted(const MarkMap &marks);

}  // namespace pelloran

#endif  // PELLORAN_CLI_RESTORE_LOSSY_STAGE_H
