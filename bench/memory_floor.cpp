/*
 * Measures what a frame procedure cannot beat: MemoryFloor zeroes the mask buffer, then reads
 * every byte of the frame once into a digest that the caller keeps, so the read is not dropped.
 */
#include "bench/memory_floor.h"

#include <cstring>

namespace pelloran::bench {

uint64_t MemoryFloor(PIXEL_YC *mask, const PIXEL_YC *frame, int64_t capacity) {
  const size_t bytes = static_cast<size_t>(capacity) * sizeof(PIXEL_YC);
  std::memset(mask, 0, bytes);

  // Four independent accumulators over 8-byte words: a plain loop the compiler vectorizes.
  const unsigned char *data = reinterpret_cast<const unsigned char *>(frame);
  const size_t words = bytes / 8;
  uint64_t digest[4] = {0, 0, 0, 0};
  size_t word = 0;
  for (; word + 4 <= words; word += 4) {
    for (size_t lane = 0; lane < 4; ++lane) {
      uint64_t value;
      std::memcpy(&value, data + (word + lane) * 8, 8);
      digest[lane] ^= value;
    }
  }
  // Bytes past the last full group of four words are added one by one into digest[0]. For 120
  // bytes, the loop covers 96 and this adds the last 24.
  for (size_t byte = word * 8; byte < bytes; ++byte) digest[0] += data[byte];
  return digest[0] ^ digest[1] ^ digest[2] ^ digest[3];
}

}  // namespace pelloran::bench
