// Which vector instructions the command's hot loops use: the best the
// processor has, unless a test, a benchmark or a fuzzer asks for less, to
// hold each against the plain code on the same machine. One choice for the
// whole process; each loop takes the best it has up to it.
#ifndef PELLORAN_CLI_VECTOR_CODE_H
#define PELLORAN_CLI_VECTOR_CODE_H

namespace pelloran {

// Each level has the instructions of those before it.
enum class VectorCode { kPlain, kSse2, kSsse3, kAvx2 };

VectorCode BestVectorCode();
// Throws std::invalid_argument for more than the processor has.
void UseVectorCode(VectorCode code);
VectorCode VectorCodeInUse();

}  // namespace pelloran

#endif  // PELLORAN_CLI_VECTOR_CODE_H
