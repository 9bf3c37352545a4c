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
inline constexpr PIXEL_YC kUnmarkedValue = {0, 0, 0};

// Half-open work rectangle: columns x0 <= x < x1, rows y0 <= y < y1.
struct WorkRect {
  int32_t x0;
  int32_t y0;
  int32_t x1;
  int32_t y1;
};

inline bool IsEmpty(const WorkRect &rect) { return rect.x0 >= rect.x1 || rect.y0 >= rect.y1; }

// Half-open range of rows: begin <= row < end.
struct RowRange {
  int32_t begin;
  int32_t end;
};

// Derived from the buffer geometry once per call. 64-bit so that large
// buffers lent by a 64-bit host cannot overflow an index.
struct FrameConstants {
  int64_t capacity;                           // max_w * max_h pixels
  int64_t diagonalStep;                       // max_w + 1
  int64_t diagonalOffset[kMaxRunLength + 1];  // n * diagonalStep for n = 0..13
};

FrameConstants ComputeFrameConstants(const FILTER_PROC_INFO &fpi);

// Pass 1 over one band of the rectangle's rows. It writes every mask pixel of those rows
// in the rectangle's columns (a mark or (0, 0, 0)), and the marks of the shadow pixels
// those rows cast on the row below. It expects the rest of the mask (column x1 and row
// y1 included) already reset, and the bands of one frame to come top to bottom: a band
// reads the marks of its own rows only, and repeats none of the band above's work.
// Returns rows outside of which it wrote no mark (they may reach the row below the band).
RowRange MarkTextPixels(const FILTER_PROC_INFO &fpi, const WorkRect &rect,
                        const FrameConstants &constants, RowRange band);

// Pass 2 over rows of the rectangle, in raster order: repaints the marked pixels in
// ycp_edit. The marks of each row and of the row below it must be final.
void FillMarkedPixels(const FILTER_PROC_INFO &fpi, const WorkRect &rect, RowRange rows);

// Pass 2 over the whole rectangle.
void FillMarkedPixels(const FILTER_PROC_INFO &fpi, const WorkRect &rect);

// Pass 3: border and inversion while the check box is on and the host is not saving.
void DrawRangePreview(FILTER *fp, const FILTER_PROC_INFO &fpi, const WorkRect &rect);

}  // namespace pelloran

#endif  // PELLORAN_ERASER_ERASER_H
