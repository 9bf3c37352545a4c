/*
 * Keeps one process-wide choice of vector code, starting at the best the processor reports and
 * lowered only through UseVectorCode, which rejects anything above that best.
 */
#include "cli/vector_code.h"

#include <atomic>
#include <stdexcept>

namespace pelloran {

namespace {

std::atomic<VectorCode> &Chosen() {
  static std::atomic<VectorCode> code{BestVectorCode()};
  return code;
}

}  // namespace

VectorCode BestVectorCode() {
#if defined(__x86_64__) || defined(__i386__)
  if (__builtin_cpu_supports("avx2")) return VectorCode::kAvx2;
  if (__builtin_cpu_supports("ssse3")) return VectorCode::kSsse3;
  if (__builtin_cpu_supports("sse2")) return VectorCode::kSse2;
#endif
  return VectorCode::kPlain;
}

void UseVectorCode(VectorCode code) {
  // Enum order is capability order, so a larger value needs more instructions; on builds without
  // x86 only kPlain passes.
  if (code > BestVectorCode()) {
    throw std::invalid_argument("UseVectorCode: the processor lacks that code");
  }
  Chosen().store(code, std::memory_order_relaxed);
}

VectorCode VectorCodeInUse() { return Chosen().load(std::memory_order_relaxed); }

}  // namespace pelloran
