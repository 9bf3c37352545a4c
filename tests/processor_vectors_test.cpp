// The vector code that the passes choose on the processor the tests run on, checked
// against the one the test run expects (PELLORAN_EXPECTED_VECTORS). The emulated 32-bit
// runs each stand for one of the module's paths; without this check a processor model
// that lost its AVX2 would test the SSE2 code twice and still pass.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "eraser/pixel_groups.h"

namespace pelloran::test {
namespace {

TEST(ProcessorVectors, AreTheOnesTheRunExpects) {
  const char *expected = std::getenv("PELLORAN_EXPECTED_VECTORS");
  if (expected == nullptr) GTEST_SKIP() << "PELLORAN_EXPECTED_VECTORS is not set";
#if !defined(PELLORAN_HAVE_AVX2_PATH)
  if (std::string(expected) != "sse2") GTEST_SKIP() << "built without the AVX2 code";
#endif
  const ProcessorVectors found = FindProcessorVectors();
  const std::string chosen = found.avx512 ? "avx512" : found.avx2 ? "avx2" : "sse2";
  EXPECT_EQ(chosen, expected);
}

}  // namespace
}  // namespace pelloran::test
