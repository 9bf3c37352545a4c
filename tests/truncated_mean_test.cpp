// The fill's single-precision mean against integer division, for every reachable sum.
#include "eraser/truncated_mean.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace pelloran::test {
namespace {

#if defined(PELLORAN_HAVE_SSE2)

// Covers every sum that `count` values in the 16-bit range can make, for counts 4 to 8. It steps
// by four so each vector holds four consecutive sums, and lanes past the highest sum are clamped
// to it. Each mean must equal C++ integer division, which truncates toward zero.
TEST(TruncatedMean, EqualsIntegerDivisionForEverySumOfCountValues) {
  for (int32_t count = 4; count <= 8; ++count) {
    const int32_t lowest = count * -32768;
    const int32_t highest = count * 32767;
    int64_t mismatches = 0;
    int32_t firstMismatch = 0;
    for (int32_t sum = lowest; sum <= highest; sum += 4) {
      alignas(16) int32_t sums[4];
      alignas(16) int32_t means[4];
      for (int lane = 0; lane < 4; ++lane) sums[lane] = sum + lane > highest ? highest : sum + lane;
      const __m128i result =
          TruncatedMean(_mm_load_si128(reinterpret_cast<const __m128i *>(sums)), count);
      _mm_store_si128(reinterpret_cast<__m128i *>(means), result);
      for (int lane = 0; lane < 4; ++lane) {
        // For example, sum -7 with count 4 must give -1, not -2.
        if (means[lane] == sums[lane] / count) continue;
        if (mismatches++ == 0) firstMismatch = sums[lane];
      }
    }
    EXPECT_EQ(mismatches, 0) << "count " << count << ", first at sum " << firstMismatch;
  }
}

#else

TEST(TruncatedMean, EqualsIntegerDivisionForEverySumOfCountValues) {
  GTEST_SKIP() << "built without vector code";
}

#endif

}  // namespace
}  // namespace pelloran::test
