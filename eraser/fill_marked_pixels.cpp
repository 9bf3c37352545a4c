// Fill: every marked pixel of the rectangle takes the mean of its neighbours,
// in place and in raster order, so earlier fills feed later means.
//
// Fast path: unmarked stretches of the mask are skipped eight pixels at a time.
#include "eraser/eraser.h"
#include "eraser/pixel_groups.h"

namespace pelloran {

namespace {

bool IsMarked(const PIXEL_YC &maskPixel) {
  return maskPixel.y == kMarkValue.y && maskPixel.cb == kMarkValue.cb &&
         maskPixel.cr == kMarkValue.cr;
}

// Truncates toward zero, as the double product of sum and 1/count does for every
// reachable sum (the product is exact at multiples, and far from integers elsewhere).
short MeanOf(int32_t sum, double reciprocal) {
  return static_cast<short>(static_cast<int32_t>(static_cast<double>(sum) * reciprocal));
}

struct FillContext {
  PIXEL_YC *edit;
  const PIXEL_YC *mask;
  // Earlier neighbours always count; later ones only while unmarked.
  int64_t earlierOffsets[4];
  int64_t laterOffsets[4];
};

void FillPixel(const FillContext &c, int64_t index) {
  int32_t sumY = 0;
  int32_t sumCb = 0;
  int32_t sumCr = 0;
  int32_t count = 0;
  for (const int64_t offset : c.earlierOffsets) {
    const PIXEL_YC &neighbour = c.edit[index + offset];
    sumY += neighbour.y;
    sumCb += neighbour.cb;
    sumCr += neighbour.cr;
    ++count;
  }
  for (const int64_t offset : c.laterOffsets) {
    if (IsMarked(c.mask[index + offset])) continue;
    const PIXEL_YC &neighbour = c.edit[index + offset];
    sumY += neighbour.y;
    sumCb += neighbour.cb;
    sumCr += neighbour.cr;
    ++count;
  }

  const double reciprocal = 1.0 / count;
  PIXEL_YC &target = c.edit[index];
  target.y = MeanOf(sumY, reciprocal);
  target.cb = MeanOf(sumCb, reciprocal);
  target.cr = MeanOf(sumCr, reciprocal);
}

void FillIfMarked(const FillContext &c, int64_t index) {
  if (IsMarked(c.mask[index])) FillPixel(c, index);
}

}  // namespace

void FillMarkedPixels(const FILTER_PROC_INFO &fpi, const WorkRect &rect, RowRange rows) {
  if (IsEmpty(rect)) return;
  const int64_t stride = fpi.max_w;
  const FillContext c{fpi.ycp_edit,
                      fpi.ycp_temp,
                      {-stride - 1, -stride, -stride + 1, -1},
                      {1, stride - 1, stride, stride + 1}};

  for (int32_t row = rows.begin; row < rows.end; ++row) {
    const int64_t rowBase = static_cast<int64_t>(row) * stride;
    int32_t column = rect.x0;
#if defined(PELLORAN_HAVE_SSE2)
    for (; column + kGroupPixels <= rect.x1; column += kGroupPixels) {
      if (IsAllZero(LoadGroup(c.mask + rowBase + column))) continue;
      for (int pixel = 0; pixel < kGroupPixels; ++pixel) FillIfMarked(c, rowBase + column + pixel);
    }
#endif
    for (; column < rect.x1; ++column) FillIfMarked(c, rowBase + column);
  }
}

void FillMarkedPixels(const FILTER_PROC_INFO &fpi, const WorkRect &rect) {
  FillMarkedPixels(fpi, rect, RowRange{rect.y0, rect.y1});
}

}  // namespace pelloran
