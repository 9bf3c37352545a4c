// The frame procedure: maxima rule, work rectangle, mask reset, then the passes.
#include "plugin/filter_proc.h"

#include <algorithm>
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

// Everything but the rectangle's own mask pixels, which pass 1 writes. Row y1 and
// column x1, where pass 1 may put shadow marks, are reset here.
void ResetMaskAroundRectangle(const FILTER_PROC_INFO &fpi, const WorkRect &rect, int64_t capacity) {
  PIXEL_YC *mask = fpi.ycp_temp;
  auto reset = [mask](int64_t from, int64_t to) {
    if (to > from) std::memset(mask + from, 0, static_cast<size_t>(to - from) * sizeof(PIXEL_YC));
  };
  if (IsEmpty(rect)) {
    reset(0, capacity);
    return;
  }
  const int64_t stride = fpi.max_w;
  int64_t resetFrom = 0;
  for (int32_t row = rect.y0; row < rect.y1; ++row) {
    reset(resetFrom, row * stride + rect.x0);
    resetFrom = row * stride + rect.x1;
  }
  reset(resetFrom, capacity);
}

// Rows marked and then filled together, so that both stay in cache in between: a few
// hundred kilobytes of the two buffers.
int32_t RowsPerBand(const FILTER_PROC_INFO &fpi) {
  constexpr int64_t kBandBytes = 512 * 1024;
  const int64_t rowBytes = 2 * static_cast<int64_t>(fpi.max_w) * sizeof(PIXEL_YC);
  return static_cast<int32_t>(std::clamp<int64_t>(kBandBytes / rowBytes, 16, 256));
}

}  // namespace

BOOL FilterProc(FILTER *fp, FILTER_PROC_INFO *fpip) {
  const FILTER_PROC_INFO &fpi = *fpip;
  ApplyMaximaRule(fp, fpi, GetFilterTable()->track_e);

  const WorkRect rect = ComputeWorkRect(fp->track, fpi);
  const FrameConstants constants = ComputeFrameConstants(fpi);

  // The whole buffer, spare columns and rows included, so no mark survives a frame; the
  // rectangle's part is written by pass 1 instead.
  if (constants.capacity > 0) ResetMaskAroundRectangle(fpi, rect, constants.capacity);

  // Pass 2 follows pass 1 band by band. A row is filled once the marks of the row below
  // it are final, that is when the band holding the row below has been marked; rows
  // without marks are left alone.
  if (!IsEmpty(rect)) {
    const int32_t bandRows = RowsPerBand(fpi);
    RowRange toFill{rect.y1, rect.y0};  // rows that may hold marks, not filled yet
    for (int32_t bandBegin = rect.y0; bandBegin < rect.y1; bandBegin += bandRows) {
      const int32_t bandEnd = std::min(bandBegin + bandRows, rect.y1);
      const RowRange marked = MarkTextPixels(fpi, rect, constants, RowRange{bandBegin, bandEnd});
      if (marked.begin < marked.end) {
        toFill.begin = std::min(toFill.begin, marked.begin);
        toFill.end = std::max(toFill.end, marked.end);
      }
      const int32_t readyEnd = bandEnd == rect.y1 ? rect.y1 : bandEnd - 1;
      const RowRange ready{toFill.begin, std::min(toFill.end, readyEnd)};
      if (ready.begin < ready.end) {
        FillMarkedPixels(fpi, rect, ready);
        toFill.begin = ready.end;
      }
    }
  }
  DrawRangePreview(fp, fpi, rect);
  return TRUE;
}

}  // namespace pelloran
