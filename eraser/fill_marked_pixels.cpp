// Fill: every marked pixel of the rectangle takes the mean of its neighbours,
// in place and in raster order, so earlier fills feed later means.
//
// Fast path: unmarked stretches of a row are skipped many pixels at a time. Along a run
// of marked pixels the neighbours are kept in registers as the run moves right, one
// pixel's three channels in one register, so each pixel loads only its three new
// neighbours; the one on its left is the value just computed. The mean is the sum times
// the reciprocal of the count in single precision, rounded up, which truncates to the
// same integer as the exact quotient for every sum that can occur (see TruncatedMean).
#include <bit>
#include <cstring>

#include "eraser/eraser.h"
#include "eraser/pixel_groups.h"
#include "eraser/truncated_mean.h"

namespace pelloran {

namespace {

bool IsMarked(const PIXEL_YC &maskPixel) {
  return ((maskPixel.y ^ kMarkValue.y) | (maskPixel.cb ^ kMarkValue.cb) |
          (maskPixel.cr ^ kMarkValue.cr)) == 0;
}

struct FillContext {
  PIXEL_YC *edit;
  const PIXEL_YC *mask;
  int64_t stride;
};

#if !defined(PELLORAN_HAVE_SSE2)

// The double product of sum and 1/count, truncated, equals the integer quotient for every
// reachable sum (exact at multiples, far from integers elsewhere). Integer division gives
// that result without floating point, whose precision on a 32-bit x87 host is the host's.
short MeanOf(int32_t sum, int32_t count) { return static_cast<short>(sum / count); }

// Earlier neighbours always count; later ones only while unmarked.
void FillPixel(const FillContext &c, int64_t index) {
  const int64_t earlierOffsets[4] = {-c.stride - 1, -c.stride, -c.stride + 1, -1};
  const int64_t laterOffsets[4] = {1, c.stride - 1, c.stride, c.stride + 1};
  int32_t sumY = 0;
  int32_t sumCb = 0;
  int32_t sumCr = 0;
  int32_t count = 0;
  for (const int64_t offset : earlierOffsets) {
    const PIXEL_YC &neighbour = c.edit[index + offset];
    sumY += neighbour.y;
    sumCb += neighbour.cb;
    sumCr += neighbour.cr;
    ++count;
  }
  for (const int64_t offset : laterOffsets) {
    if (IsMarked(c.mask[index + offset])) continue;
    const PIXEL_YC &neighbour = c.edit[index + offset];
    sumY += neighbour.y;
    sumCb += neighbour.cb;
    sumCr += neighbour.cr;
    ++count;
  }

  PIXEL_YC &target = c.edit[index];
  target.y = MeanOf(sumY, count);
  target.cb = MeanOf(sumCb, count);
  target.cr = MeanOf(sumCr, count);
}

#else  // PELLORAN_HAVE_SSE2

// One pixel's channels as 32-bit lanes y, cb, cr, 0. Reads exactly the pixel's 6 bytes.
__m128i LoadChannels(const PIXEL_YC &pixel) {
  int32_t yCb;
  std::memcpy(&yCb, &pixel, sizeof(yCb));
  const __m128i lanes =
      _mm_insert_epi16(_mm_cvtsi32_si128(yCb), static_cast<uint16_t>(pixel.cr), 2);
  return _mm_srai_epi32(_mm_unpacklo_epi16(lanes, lanes), 16);
}

// The same for a pixel that is not the buffer's last: reads 2 bytes of the next one too.
__m128i LoadChannelsNotLast(const PIXEL_YC &pixel) {
  const __m128i lanes = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(&pixel));
  const __m128i channels = _mm_srai_epi32(_mm_unpacklo_epi16(lanes, lanes), 16);
  return _mm_and_si128(channels, _mm_setr_epi32(-1, -1, -1, 0));
}

void StoreChannels(PIXEL_YC &pixel, __m128i channels) {
  const __m128i packed = _mm_packs_epi32(channels, channels);
  const int32_t yCb = _mm_cvtsi128_si32(packed);
  std::memcpy(&pixel, &yCb, sizeof(yCb));
  pixel.cr = static_cast<short>(_mm_extract_epi16(packed, 2));
}

// A later neighbour: its channels when unmarked (and 1 added to the count), else zeros.
struct Later {
  __m128i channels;
  int32_t counted;
};

Later LoadLater(const FillContext &c, int64_t index) {
  const int32_t counted = IsMarked(c.mask[index]) ? 0 : 1;
  return Later{_mm_and_si128(LoadChannels(c.edit[index]), _mm_set1_epi32(-counted)), counted};
}

// Fills the marked pixels from `index` on, as long as they follow one another, and
// returns the index after the run. `end` is the index of the rectangle's right edge.
// The pixels above, to the left and to the right lie in rows before y1, so they are never
// the buffer's last pixel.
int64_t FillRun(const FillContext &c, int64_t index, int64_t end) {
  const int64_t stride = c.stride;
  __m128i upLeft = LoadChannelsNotLast(c.edit[index - stride - 1]);
  __m128i up = LoadChannelsNotLast(c.edit[index - stride]);
  __m128i left = LoadChannelsNotLast(c.edit[index - 1]);
  Later downLeft = LoadLater(c, index + stride - 1);
  Later down = LoadLater(c, index + stride);
  for (;;) {
    const __m128i upRight = LoadChannelsNotLast(c.edit[index - stride + 1]);
    const Later downRight = LoadLater(c, index + stride + 1);
    const bool rightMarked = IsMarked(c.mask[index + 1]);
    const int32_t rightCounted = rightMarked ? 0 : 1;
    const __m128i right =
        _mm_and_si128(LoadChannelsNotLast(c.edit[index + 1]), _mm_set1_epi32(-rightCounted));
    // Everything but the left neighbour first: it is the one the pixel waits for.
    const __m128i others = _mm_add_epi32(
        _mm_add_epi32(_mm_add_epi32(upLeft, up), _mm_add_epi32(upRight, right)),
        _mm_add_epi32(_mm_add_epi32(downLeft.channels, down.channels), downRight.channels));
    const int32_t count = 4 + rightCounted + downLeft.counted + down.counted + downRight.counted;
    left = TruncatedMean(_mm_add_epi32(others, left), count);
    StoreChannels(c.edit[index], left);
    ++index;
    if (!rightMarked || index == end) return index;
    upLeft = up;
    up = upRight;
    downLeft = down;
    down = downRight;
  }
}

#endif  // PELLORAN_HAVE_SSE2

}  // namespace

void FillMarkedPixels(const FILTER_PROC_INFO &fpi, const WorkRect &rect, RowRange rows) {
  if (IsEmpty(rect)) return;
  const FillContext c{fpi.ycp_edit, fpi.ycp_temp, fpi.max_w};

  for (int32_t row = rows.begin; row < rows.end; ++row) {
    const int64_t rowBase = static_cast<int64_t>(row) * c.stride;
    const int64_t end = rowBase + rect.x1;
    int64_t index = rowBase + rect.x0;
#if defined(PELLORAN_HAVE_SSE2)
    const PixelGroup marks = MarksFor(kAllPixels);
    while (index < end) {
      // Stretches of (0, 0, 0), which hold no mark, go by sixteen pixels at a time.
      if (index + 2 * kGroupPixels <= end &&
          IsZero(_mm_or_si128(OrParts(LoadGroup(c.mask + index)),
                              OrParts(LoadGroup(c.mask + index + kGroupPixels))))) {
        index += 2 * kGroupPixels;
        continue;
      }
      if (index + kGroupPixels <= end) {
        const uint32_t marked = SamePixels(LoadGroup(c.mask + index), marks);
        if (marked == 0) {
          index += kGroupPixels;
          continue;
        }
        index += std::countr_zero(marked) / 3;
      } else if (!IsMarked(c.mask[index])) {
        ++index;
        continue;
      }
      index = FillRun(c, index, end);
    }
#else
    for (; index < end; ++index) {
      if (IsMarked(c.mask[index])) FillPixel(c, index);
    }
#endif
  }
}

void FillMarkedPixels(const FILTER_PROC_INFO &fpi, const WorkRect &rect) {
  FillMarkedPixels(fpi, rect, RowRange{rect.y0, rect.y1});
}

}  // namespace pelloran
