// Detection: a non-black pixel whose down-right diagonal repeats it and then
// reaches black within 13 steps is text; a one-step run also marks its shadow.
#include "eraser/eraser.h"
#include "eraser/is_same_pixel.h"

namespace pelloran {

FrameConstants ComputeFrameConstants(const FILTER_PROC_INFO &fpi) {
  FrameConstants constants{};
  constants.capacity = static_cast<int64_t>(fpi.max_w) * fpi.max_h;
  constants.diagonalStep = static_cast<int64_t>(fpi.max_w) + 1;
  for (int n = 0; n <= kMaxRunLength; ++n) {
    constants.diagonalOffset[n] = n * constants.diagonalStep;
  }
  return constants;
}

void MarkTextPixels(const FILTER_PROC_INFO &fpi, const WorkRect &rect,
                    const FrameConstants &constants) {
  const PIXEL_YC *edit = fpi.ycp_edit;
  PIXEL_YC *mask = fpi.ycp_temp;
  const int64_t capacity = constants.capacity;
  const int64_t diagonalStep = constants.diagonalStep;

  for (int32_t row = rect.y0; row < rect.y1; ++row) {
    const int64_t rowBase = static_cast<int64_t>(row) * fpi.max_w;
    for (int32_t column = rect.x0; column < rect.x1; ++column) {
      const int64_t start = rowBase + column;
      const PIXEL_YC *origin = edit + start;
      if (IsBlack(*origin)) continue;

      // P(1) lies inside the frame because x1 <= w - 1 and y1 <= h - 1.
      if (IsBlack(origin[diagonalStep])) {
        mask[start] = kMarkValue;
        mask[start + diagonalStep] = kMarkValue;
        continue;
      }
      if (!IsSamePixel(origin, diagonalStep)) continue;

      // The run goes on while pixels repeat P(0); it may end in black at most 13 steps away.
      for (int runLength = 2; runLength <= kMaxRunLength; ++runLength) {
        const int64_t offset = constants.diagonalOffset[runLength];
        if (start + offset >= capacity) break;
        if (IsBlack(origin[offset])) {
          mask[start] = kMarkValue;
          break;
        }
        if (!IsSamePixel(origin, offset)) break;
      }
    }
  }
}

}  // namespace pelloran
