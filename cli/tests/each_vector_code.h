// Each vector code the processor has, the plain code first, for tests that
// hold the vector loops against the plain ones; the best again when it goes
// out of scope.
#ifndef PELLORAN_CLI_TESTS_EACH_VECTOR_CODE_H
#define PELLORAN_CLI_TESTS_EACH_VECTOR_CODE_H

#include <vector>

#include "cli/vector_code.h"

namespace pelloran {

class EachVectorCode {
 public:
  EachVectorCode() = default;
  EachVectorCode(const EachVectorCode &) = delete;
  EachVectorCode &operator=(const EachVectorCode &) = delete;
  ~EachVectorCode() { UseVectorCode(BestVectorCode()); }

  std::vector<VectorCode> codes() const {
    std::vector<VectorCode> codes;
    for (const VectorCode code :
         {VectorCode::kPlain, VectorCode::kSse2, VectorCode::kSsse3, VectorCode::kAvx2}) {
      if (code <= BestVectorCode()) codes.push_back(code);
    }
    return codes;
  }
};

}  // namespace pelloran

#endif  // PELLORAN_CLI_TESTS_EACH_VECTOR_CODE_H
