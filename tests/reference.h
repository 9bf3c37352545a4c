// A deliberately plain model of the filter, written from the rules rather than
// from the module's code: the run test for each length n on its own, the mean
// as an integer division. The module must match it bit for bit.
#ifndef PELLORAN_TESTS_REFERENCE_H
#define PELLORAN_TESTS_REFERENCE_H

#include <array>
#include <vector>

#include "host/filter.h"

namespace pelloran::test {

struct ReferenceInput {
  int w = 0, h = 0, maxW = 0, maxH = 0;
  std::array<int, 4> track{1, 1, 1, 1};
  std::array<int, 4> maxima{1920, 1080, 1920, 1080};
  int check = 0;
  bool saving = false;
  std::vector<PIXEL_YC> edit;  // maxW * maxH pixels
};

struct ReferenceOutput {
  std::vector<PIXEL_YC> edit;
  std::vector<PIXEL_YC> mask;
  std::array<int, 4> maxima{};
  int windowUpdateCalls = 0;
  int isSavingCalls = 0;
};

ReferenceOutput RunReference(const ReferenceInput &input);

// The single passes, for tests that build a mask by hand.
std::vector<PIXEL_YC> ReferenceMarks(const ReferenceInput &input);
void ReferenceFill(ReferenceInput &input, const std::vector<PIXEL_YC> &mask);

}  // namespace pelloran::test

#endif  // PELLORAN_TESTS_REFERENCE_H
