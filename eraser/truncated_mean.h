// The fill's mean, for the three channels of one pixel at once.
#ifndef PELLORAN_ERASER_TRUNCATED_MEAN_H
#define PELLORAN_ERASER_TRUNCATED_MEAN_H

#include <cstdint>

#include "eraser/pixel_groups.h"

namespace pelloran {

#if defined(PELLORAN_HAVE_SSE2)

// 1/count in single precision, rounded up where it is not exact (counts 5, 6 and 7), in
// four lanes.
struct alignas(16) ReciprocalLanes {
  float lanes[4];
};

inline constexpr ReciprocalLanes kReciprocals[9] = {
    {},
    {},
    {},
    {},
    {{0.25f, 0.25f, 0.25f, 0.25f}},
    {{0x1.99999Ap-3f, 0x1.99999Ap-3f, 0x1.99999Ap-3f, 0x1.99999Ap-3f}},
    {{0x1.555556p-3f, 0x1.555556p-3f, 0x1.555556p-3f, 0x1.555556p-3f}},
    {{0x1.24924Ap-3f, 0x1.24924Ap-3f, 0x1.24924Ap-3f, 0x1.24924Ap-3f}},
    {{0.125f, 0.125f, 0.125f, 0.125f}},
};

// Each 32-bit lane of `sums` divided by `count` (4 to 8), truncated toward zero. For every
// sum of `count` 16-bit values the product with the rounded-up reciprocal stays on the
// same side of every integer as the exact quotient: a multiple of the count gives at
// least the quotient and less than one more, any other sum lies at least 1/count from an
// integer, far beyond the product's error. So the result equals the integer division.
inline __m128i TruncatedMean(__m128i sums, int32_t count) {
  const __m128 reciprocal = _mm_load_ps(kReciprocals[count].lanes);
  return _mm_cvttps_epi32(_mm_mul_ps(_mm_cvtepi32_ps(sums), reciprocal));
}

#endif  // PELLORAN_HAVE_SSE2

}  // namespace pelloran

#endif  // PELLORAN_ERASER_TRUNCATED_MEAN_H
