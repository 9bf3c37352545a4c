// Preloaded under valgrind only, on machines whose CPU does not announce
// RDTSCP: valgrind then refuses that instruction, and Highway (loaded by
// FFmpeg's JPEG XL support) executes it when it loads, to measure its timer.
// Highway calls that function through its PLT, so this definition replaces it;
// nothing on the decoding path uses the value.
#include <cstdint>

namespace hwy::platform {

__attribute__((visibility("default"))) uint64_t TimerResolution() { return 1; }

}  // namespace hwy::platform
