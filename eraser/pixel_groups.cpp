#include "eraser/pixel_groups.h"

#if defined(PELLORAN_HAVE_AVX2_PATH)
#include <cpuid.h>
#endif

namespace pelloran {

bool ProcessorRunsAvx2() {
#if defined(PELLORAN_HAVE_AVX2_PATH)
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  if ((ecx & bit_OSXSAVE) == 0 || (ecx & bit_AVX) == 0) return false;
  unsigned enabledLow, enabledHigh;
  __asm__("xgetbv" : "=a"(enabledLow), "=d"(enabledHigh) : "c"(0));
  constexpr unsigned kXmmAndYmmState = 0x6;
  if ((enabledLow & kXmmAndYmmState) != kXmmAndYmmState) return false;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  return (ebx & bit_AVX2) != 0;
#else
  return false;
#endif
}

bool ProcessorRunsAvx512() {
#if defined(PELLORAN_HAVE_AVX512_PATH)
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || (ecx & bit_OSXSAVE) == 0) return false;
  unsigned enabledLow, enabledHigh;
  __asm__("xgetbv" : "=a"(enabledLow), "=d"(enabledHigh) : "c"(0));
  // XMM, YMM, opmask, and the upper halves and upper sixteen of the ZMM registers.
  constexpr unsigned kAvx512State = 0xE6;
  if ((enabledLow & kAvx512State) != kAvx512State) return false;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  return (ebx & bit_AVX512F) != 0 && (ebx & bit_AVX512VL) != 0;
#else
  return false;
#endif
}

}  // namespace pelloran
