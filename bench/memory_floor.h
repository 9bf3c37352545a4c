// What no frame procedure can beat: reset the mask buffer and read the frame once.
#ifndef PELLORAN_BENCH_MEMORY_FLOOR_H
#define PELLORAN_BENCH_MEMORY_FLOOR_H

#include <cstdint>

#include "host/filter.h"

namespace pelloran::bench {

// Zeroes `capacity` mask pixels and reads `capacity` frame pixels; returns a digest of
// the frame so the read cannot be dropped.
uint64_t MemoryFloor(PIXEL_YC *mask, const PIXEL_YC *frame, int64_t capacity);

}  // namespace pelloran::bench

#endif  // PELLORAN_BENCH_MEMORY_FLOOR_H
