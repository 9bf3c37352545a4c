// Preview: a black border just outside the rectangle and its inside inverted,
// drawn only while the check box is on and the host is not saving.
#include "eraser/eraser.h"

namespace pelloran {

namespace {

// Border pixels can fall outside the frame when x or y lies beyond it; those
// are skipped so nothing is written past the frame (or the buffer).
void SetBlackInFrame(const FILTER_PROC_INFO &fpi, int64_t row, int64_t column) {
  if (row < 0 || row >= fpi.h || column < 0 || column >= fpi.w) return;
  fpi.ycp_edit[row * fpi.max_w + column] = PIXEL_YC{0, 0, 0};
}

// 4096 - y wraps in 16 bits; ~v equals -v - 1.
PIXEL_YC Inverse(const PIXEL_YC &pixel) {
  return PIXEL_YC{static_cast<short>(static_cast<uint16_t>(4096u - static_cast<uint16_t>(pixel.y))),
                  static_cast<short>(~pixel.cb), static_cast<short>(~pixel.cr)};
}

}  // namespace

void DrawRangePreview(FILTER *fp, const FILTER_PROC_INFO &fpi, const WorkRect &rect) {
  if (fp->check[0] == 0) return;
  if (fp->exfunc->is_saving(fpi.editp)) return;

  const int64_t left = static_cast<int64_t>(rect.x0) - 1;
  const int64_t top = static_cast<int64_t>(rect.y0) - 1;
  for (int64_t row = top; row <= rect.y1; ++row) {
    SetBlackInFrame(fpi, row, rect.x1);
    SetBlackInFrame(fpi, row, left);
  }
  for (int64_t column = left; column <= rect.x1; ++column) {
    SetBlackInFrame(fpi, rect.y1, column);
    SetBlackInFrame(fpi, top, column);
  }

  for (int32_t row = rect.y0; row < rect.y1; ++row) {
    PIXEL_YC *line = fpi.ycp_edit + static_cast<int64_t>(row) * fpi.max_w;
    for (int32_t column = rect.x0; column < rect.x1; ++column) {
      line[column] = Inverse(line[column]);
    }
  }
}

}  // namespace pelloran
