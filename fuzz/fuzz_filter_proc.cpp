// The module through its table against the plain reference, on frames chosen by
// the fuzzer (layout in filter_input.h). Buffers end at a guard page; any
// difference aborts.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz/filter_input.h"
#include "tests/module_host.h"
#include "tests/reference.h"

namespace {

using pelloran::test::GuardedEdge;
using pelloran::test::ModuleHost;
using pelloran::test::ReferenceInput;
using pelloran::test::ReferenceOutput;
using pelloran::test::TestFrame;

ModuleHost *loadedHost = nullptr;

bool SamePixels(const std::vector<PIXEL_YC> &a, const std::vector<PIXEL_YC> &b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](const PIXEL_YC &x, const PIXEL_YC &y) {
           return x.y == y.y && x.cb == y.cb && x.cr == y.cr;
         });
}

}  // namespace

// Loading the module before the first input lets the fuzzer see its coverage.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  loadedHost = new ModuleHost();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
  ModuleHost &host = *loadedHost;
  const ReferenceInput in = pelloran::fuzz::DecodeFilterInput(bytes, size);

  for (int i = 0; i < 4; ++i) host.table()->track_e[i] = in.maxima[static_cast<size_t>(i)];
  host.track = in.track;
  host.check = in.check;
  host.savingAnswer = in.saving ? TRUE : FALSE;
  host.ClearCalls();

  // Odd-sized inputs put the buffers against the guard page before them.
  TestFrame frame(in.w, in.h, in.maxW, in.maxH, PIXEL_YC{0, 0, 0},
                  size % 2 == 0 ? GuardedEdge::kEnd : GuardedEdge::kStart);
  std::copy(in.edit.begin(), in.edit.end(), frame.editBuffer().data());
  if (host.Run(frame) != TRUE) std::abort();

  const ReferenceOutput expected = RunReference(in);
  bool match = SamePixels(frame.EditCopy(), expected.edit) &&
               SamePixels(frame.MaskCopy(), expected.mask) &&
               host.isSavingCalls == expected.isSavingCalls &&
               host.windowUpdateCalls == expected.windowUpdateCalls;
  for (int i = 0; i < 4; ++i) {
    match = match && host.table()->track_e[i] == expected.maxima[static_cast<size_t>(i)];
  }
  if (!match) {
    std::fprintf(stderr, "module and reference differ: %dx%d in %dx%d, track %d,%d,%d,%d\n", in.w,
                 in.h, in.maxW, in.maxH, in.track[0], in.track[1], in.track[2], in.track[3]);
    std::abort();
  }
  return 0;
}
