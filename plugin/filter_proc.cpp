// The frame procedure: maxima rule, work rectangle, mask reset, then the passes.
#include "plugin/filter_proc.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "eraser/eraser.h"
#include "plugin/filter_table.h"

namespace pelloran {

namespace {

// A host that loaded the table with all maxima at 1 gets ranges fitted to the frame.
void ApplyMaximaRule(FILTER *fp, const FILTER_PROC_INFO &fpi, int *maxima) {
  if (maxima[0] != 1 || maxima[1] != 1 || maxima[2] != 1 || maxima[3] != 1) return;
  maxima[0] = fpi.w - 1;
  maxima[1] = fpi.h - 1;
  maxima[2] = fpi.w - 2;
  maxima[3] = fpi.h - 2;
  fp->exfunc->filter_window_update(fp);
}

// Only the right and bottom edges are clipped, to w - 1 and h - 1.
WorkRect ComputeWorkRect(const int *track, const FILTER_PROC_INFO &fpi) {
  WorkRect rect;
  rect.x0 = track[0];
  rect.y0 = track[1];
  rect.x1 = std::min(track[0] + track[2], fpi.w - 1);
  rect.y1 = std::min(track[1] + track[3], fpi.h - 1);
  return rect;
}

// The whole buffer, spare columns and rows included, so no mark survives a frame: the
// part that pass 1 visits it writes itself, the rest is reset here.
void ResetMaskOutside(const FILTER_PROC_INFO &fpi, const MarkRegion &region, int64_t capacity) {
  PIXEL_YC *mask = fpi.ycp_temp;
  auto reset = [mask](int64_t from, int64_t to) {
    if (to > from) std::memset(mask + from, 0, static_cast<size_t>(to - from) * sizeof(PIXEL_YC));
  };
  int64_t resetFrom = 0;
  for (int32_t row = region.rows.begin; row < region.rows.end; ++row) {
    const int64_t rowBase = static_cast<int64_t>(row) * fpi.max_w;
    ColumnRange columns[2];
    const int count = RegionColumns(region, row, columns);
    for (int r = 0; r < count; ++r) {
      reset(resetFrom, rowBase + columns[r].begin);
      resetFrom = rowBase + columns[r].end;
    }
  }
  reset(resetFrom, capacity);
}

// Pass 1 goes down the region a few rows at a time, and pass 2 follows it as closely as
// the marks allow, so that the rows it reads and writes are still in cache. A row is
// filled once its marks and those of the row below it are final, which gives the same
// picture as filling after the whole rectangle is marked: pass 1 reads no row that pass 2
// has written, and pass 2 still goes in raster order. Rows without marks are left alone.
void MarkAndFill(const FILTER_PROC_INFO &fpi, const WorkRect &rect, const FrameConstants &constants,
                 const MarkRegion &region) {
  constexpr int32_t kRowsPerStep = 16;
  static_assert(kRowsPerStep <= kMaxRowsPerMarkCall);
  // Rows with marks, not filled yet, one bit per row from the first row a step may mark.
  uint64_t unfilled = 0;
  ZeroLumaRows ahead{0, 0, 0};
  for (int32_t row = region.rows.begin; row < region.rows.end; row += kRowsPerStep) {
    const RowRange rows{row, std::min(row + kRowsPerStep, region.rows.end)};
    const MarkedRows marked = MarkTextPixels(fpi, rect, constants, region, rows, ahead);
    // The rows that drop out of the window were filled, or had no marks, a step ago.
    if (row > region.rows.begin) unfilled >>= kRowsPerStep;
    unfilled |= marked.bits;

    const int32_t readyEnd =
        rows.end == region.rows.end ? rect.y1 : std::min(rect.y1, rows.end - constants.markLag - 1);
    while (unfilled != 0) {
      const int32_t begin = marked.first + std::countr_zero(unfilled);
      if (begin >= readyEnd) break;
      const int run = std::countr_one(unfilled >> (begin - marked.first));
      const int32_t end = std::min(readyEnd, begin + run);
      FillMarkedPixels(fpi, rect, RowRange{begin, end}, constants);
      unfilled &= ~((uint64_t{1} << (end - marked.first)) - 1);
    }
  }
}

}  // namespace

BOOL FilterProc(FILTER *fp, FILTER_PROC_INFO *fpip) {
  const FILTER_PROC_INFO &fpi = *fpip;
  ApplyMaximaRule(fp, fpi, GetFilterTable()->track_e);

  const WorkRect rect = ComputeWorkRect(fp->track, fpi);
  const FrameConstants constants = ComputeFrameConstants(fpi);

  if (IsEmpty(rect)) {
    if (constants.capacity > 0) {
      std::memset(fpi.ycp_temp, 0, static_cast<size_t>(constants.capacity) * sizeof(PIXEL_YC));
    }
  } else {
    const MarkRegion region = MarkRegionOf(fpi, rect);
    ResetMaskOutside(fpi, region, constants.capacity);
    MarkAndFill(fpi, rect, constants, region);
  }
  DrawRangePreview(fp, fpi, rect);
  return TRUE;
}

}  // namespace pelloran
