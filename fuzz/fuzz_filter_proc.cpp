// The module through its table against the plain reference, on frames chosen by
// the fuzzer (layout in filter_input.h). Buffers sit against a guard page; any
// difference aborts.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz/filter_input.h"
#include "tests/module_host.h"
#include "tests/reference.h"
#include "tests/test_pixels.h"

namespace {

using pelloran::test::GuardedEdge;
using pelloran::test::HostView;
using pelloran::test::ModuleHost;
using pelloran::test::ReferenceInput;
using pelloran::test::ReferenceOutput;

ModuleHost *loadedHost = nullptr;

}  // namespace

// Loading the module before the first input lets the fuzzer see its coverage.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  loadedHost = new ModuleHost();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
  const ReferenceInput in = pelloran::fuzz::DecodeFilterInput(bytes, size);
  // Odd-sized inputs put the buffers against the guard page before them.
  const HostView seen =
      RunModuleOn(*loadedHost, in, size % 2 == 0 ? GuardedEdge::kEnd : GuardedEdge::kStart);
  if (seen.returned != TRUE) std::abort();

  const ReferenceOutput expected = RunReference(in);
  const bool match = seen.edit == expected.edit && seen.mask == expected.mask &&
                     seen.isSavingCalls == expected.isSavingCalls &&
                     seen.windowUpdateCalls == expected.windowUpdateCalls &&
                     seen.maxima == expected.maxima;
  if (!match) {
    std::fprintf(stderr, "module and reference differ: %dx%d in %dx%d, track %d,%d,%d,%d\n", in.w,
                 in.h, in.maxW, in.maxH, in.track[0], in.track[1], in.track[2], in.track[3]);
    std::abort();
  }
  return 0;
}
