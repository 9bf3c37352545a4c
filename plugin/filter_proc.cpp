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

}  // namespace

BOOL FilterProc(FILTER *fp, FILTER_PROC_INFO *fpip) {
  const FILTER_PROC_INFO &fpi = *fpip;
  ApplyMaximaRule(fp, fpi, GetFilterTable()->track_e);

  const WorkRect rect = ComputeWorkRect(fp->track, fpi);
  const FrameConstants constants = ComputeFrameConstants(fpi);

  // The whole buffer, spare columns and rows included, so no mark survives a frame.
  if (constants.capacity > 0) {
    std::memset(fpi.ycp_temp, 0, static_cast<size_t>(constants.capacity) * sizeof(PIXEL_YC));
  }

  MarkTextPixels(fpi, rect, constants);
  FillMarkedPixels(fpi, rect);
  DrawRangePreview(fp, fpi, rect);
  return TRUE;
}

}  // namespace pelloran
