#include "eraser/pixel_groups.h"

#if defined(PELLORAN_HAVE_AVX2_PATH)
#include <cpuid.h>
#endif

namespace pelloran {

// Asked once per frame; under a hypervisor every cpuid is a trap, so as few as will do.
ProcessorVectors FindProcessorVectors() {
  ProcessorVectors found{false, false};
#if defined(PELLORAN_HAVE_AVX2_PATH)
  if (__get_cpuid_max(0, nullptr) < 7) return found;
  unsigned eax, ebx, ecx, edx;
  __cpuid(1, eax, ebx, ecx, edx);
  if ((ecx & bit_OSXSAVE) == 0 || (ecx & bit_AVX) == 0) return found;
  unsigned enabledLow, enabledHigh;
  __asm__("xgetbv" : "=a"(enabledLow), "=d"(enabledHigh) : "c"(0));
  // The system saves XMM and YMM state; for AVX-512 also opmask and all of ZMM.
  constexpr unsigned kYmmState = 0x6;
  if ((enabledLow & kYmmState) != kYmmState) return found;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  found.avx2 = (ebx & bit_AVX2) != 0;
#if defined(PELLORAN_HAVE_AVX512_PATH)
  constexpr unsigned kZmmState = 0xE6;
  found.avx512 = found.avx2 && (enabledLow & kZmmState) == kZmmState && (ebx & bit_AVX512F) != 0 &&
                 (ebx & bit_AVX512VL) != 0;
#endif
#endif
  return found;
}

}  // namespace pelloran
