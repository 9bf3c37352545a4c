// Fill: every marked pixel of the rectangle takes the mean of its neighbours,
// in place and in raster order, so earlier fills feed later means.
#include "eraser/eraser.h"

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

}  // namespace

void FillMarkedPixels(const FILTER_PROC_INFO &fpi, const WorkRect &rect) {
  if (rect.y0 >= rect.y1 || rect.x0 >= rect.x1) return;
  PIXEL_YC *edit = fpi.ycp_edit;
  const PIXEL_YC *mask = fpi.ycp_temp;
  const int64_t stride = fpi.max_w;

  // Earlier neighbours always count; later ones only while unmarked.
  const int64_t earlierOffsets[4] = {-stride - 1, -stride, -stride + 1, -1};
  const int64_t laterOffsets[4] = {1, stride - 1, stride, stride + 1};

  for (int32_t row = rect.y0; row < rect.y1; ++row) {
    const int64_t rowBase = static_cast<int64_t>(row) * stride;
    for (int32_t column = rect.x0; column < rect.x1; ++column) {
      const int64_t index = rowBase + column;
      if (!IsMarked(mask[index])) continue;

      int32_t sumY = 0;
      int32_t sumCb = 0;
      int32_t sumCr = 0;
      int32_t count = 0;
      for (const int64_t offset : earlierOffsets) {
        const PIXEL_YC &neighbour = edit[index + offset];
        sumY += neighbour.y;
        sumCb += neighbour.cb;
        sumCr += neighbour.cr;
        ++count;
      }
      for (const int64_t offset : laterOffsets) {
        if (IsMarked(mask[index + offset])) continue;
        const PIXEL_YC &neighbour = edit[index + offset];
        sumY += neighbour.y;
        sumCb += neighbour.cb;
        sumCr += neighbour.cr;
        ++count;
      }

      const double reciprocal = 1.0 / count;
      PIXEL_YC &target = edit[index];
      target.y = MeanOf(sumY, reciprocal);
      target.cb = MeanOf(sumCb, reciprocal);
      target.cr = MeanOf(sumCr, reciprocal);
    }
  }
}

}  // namespace pelloran
