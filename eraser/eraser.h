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

// Half-open ranges of rows and of columns.
struct RowRange {
  int32_t begin;
  int32_t end;
};
struct ColumnRange {
  int32_t begin;
  int32_t end;
};

// Derived from the buffer geometry once per call. 64-bit so that large
// buffers lent by a 64-bit host cannot overflow an index.
struct FrameConstants {
  int64_t capacity;                           // max_w * max_h pixels
  int64_t diagonalStep;                       // max_w + 1
  int64_t diagonalOffset[kMaxRunLength + 1];  // n * diagonalStep for n = 0..13
  int32_t markLag;                            // MarkLag(max_w)
  bool avx2;                                  // the processor and the system run AVX2 code
  bool avx512;                                // and AVX-512 (F and VL) code
};

FrameConstants ComputeFrameConstants(const FILTER_PROC_INFO &fpi);

// The pixels pass 1 visits: those that lie on a run from a pixel of the rectangle, or
// end one. A run goes up to 13 steps down and right; one that passes the end of a row
// goes on at column 0 two rows down, so the region has a second, narrow strip of
// columns on the left.
struct MarkRegion {
  RowRange rows;
  ColumnRange columns;  // in every row of the region
  int32_t wrapEnd;      // and columns [0, wrapEnd) from row rows.begin + 2 on
};

// Only for a rectangle that is not empty.
MarkRegion MarkRegionOf(const FILTER_PROC_INFO &fpi, const WorkRect &rect);

// The region's columns in one of its rows, left to right, in one or two ranges.
int RegionColumns(const MarkRegion &region, int32_t row, ColumnRange columns[2]);

// A row's marks are final once pass 1 has visited this many region rows below it: a run
// of 13 steps covers 13 rows, plus one for each time it passes the end of a row, which
// happens more than once in buffers narrower than 13 pixels.
inline int32_t MarkLag(int32_t maxW) {
  return kMaxRunLength + 1 + (maxW > 0 ? (kMaxRunLength - 1) / maxW : 0);
}
inline constexpr int32_t kMaxMarkLag = 2 * kMaxRunLength;

// Rows that hold marks, one bit per row from `first` on.
struct MarkedRows {
  int32_t first;
  uint64_t bits;
};

// Rows that one call of pass 1 may visit: its marks reach up to kMaxMarkLag rows above them.
inline constexpr int32_t kMaxRowsPerMarkCall = 64 - kMaxMarkLag - 1;

// What pass 1 has found out ahead of the rows it visits: the region rows from `first` up
// to `scannedEnd` with a pixel of y = 0, one bit per row. Only such a pixel can be black,
// so rows far enough above the next one need no run counts. Starts out as {0, 0, 0}.
struct ZeroLumaRows {
  int32_t first;
  int32_t scannedEnd;
  uint64_t bits;
};

// Pass 1 over rows of the region, at most kMaxRowsPerMarkCall, which the caller visits top
// to bottom in consecutive calls, handing on `ahead` from one call to the next. It writes
// the final mask value of every region pixel: everything outside the region must already
// be reset. Returns the rows in which it wrote marks, from rows.begin - MarkLag(max_w) - 1 on.
MarkedRows MarkTextPixels(const FILTER_PROC_INFO &fpi, const WorkRect &rect,
                          const FrameConstants &constants, const MarkRegion &region, RowRange rows,
                          ZeroLumaRows &ahead);

// Pass 2 over rows of the rectangle, in raster order: repaints the marked pixels in
// ycp_edit. The marks of each row and of the row below it must be final.
void FillMarkedPixels(const FILTER_PROC_INFO &fpi, const WorkRect &rect, RowRange rows,
                      const FrameConstants &constants);

// Pass 2 over the whole rectangle.
void FillMarkedPixels(const FILTER_PROC_INFO &fpi, const WorkRect &rect);

// Pass 3: border and inversion while the check box is on and the host is not saving.
void DrawRangePreview(FILTER *fp, const FILTER_PROC_INFO &fpi, const WorkRect &rect);

}  // namespace pelloran

#endif  // PELLORAN_ERASER_ERASER_H
