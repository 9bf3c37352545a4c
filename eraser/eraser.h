// The three passes of the text eraser and the values they share.
#ifndef PELLORAN_ERASER_ERASER_H
#define PELLORAN_ERASER_ERASER_H

#include <cstdint>

#include "host/filter.h"

namespace pelloran {

// Longest diagonal run, in steps, that can still end in a shadow pixel.
inline constexpr int kMaxRunLength = 13;

// The mask value of a marked pixel; every other mask pixel is (0, 0, 0).
inline constexpr PIXEL_YC kMarkValue = {4096, 0, 0};

// Half-open work rectangle: columns x0 <= x < x1, rows y0 <= y < y1.
struct WorkRect {
  int32_t x0;
  int32_t y0;
  int32_t x1;
  int32_t y1;
};

// Derived from the buffer geometry once per call. 64-bit so that large
// buffers lent by a 64-bit host cannot overflow an index.
struct FrameConstants {
  int64_t capacity;                           // max_w * max_h pixels
  int64_t diagonalStep;                       // max_w + 1
  int64_t diagonalOffset[kMaxRunLength + 1];  // n * diagonalStep for n = 0..13
};

FrameConstants ComputeFrameConstants(const FILTER_PROC_INFO &fpi);

// Pass 1: marks shadowed text pixels of the rectangle in ycp_temp.
void MarkTextPixels(const FILTER_PROC_INFO &fpi, const WorkRect &rect,
                    const FrameConstants &constants);

// Pass 2: repaints marked pixels of the rectangle in ycp_edit, in raster order.
void FillMarkedPixels(const FILTER_PROC_INFO &fpi, const WorkRect &rect);

// Pass 3: border and inversion while the check box is on and the host is not saving.
void DrawRangePreview(FILTER *fp, const FILTER_PROC_INFO &fpi, const WorkRect &rect);

}  // namespace pelloran

#endif  // PELLORAN_ERASER_ERASER_H
