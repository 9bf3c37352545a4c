#ifndef PELLORAN_CLI_RESTORE_BYTE_WALK_H
#define PELLORAN_CLI_RESTORE_BYTE_WALK_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace pelloran {

// Calls found(at) for each byte of bytes[0, size) that is not zero, in
// order, eight zero ones skipped at a time. A `found` that returns bool ends
// the walk by returning false.
template <typename Found>
void ForEachNonZero(const uint8_t *bytes, size_t size, Found found) {
  constexpr bool kMayStop = std::is_same_v<std::invoke_result_t<Found, size_t>, bool>;
  const auto call = [&found](size_t at) {
    if constexpr (kMayStop) {
      return found(at);
    } else {
      found(at);
      return true;
    }
  };
  size_t at = 0;
  for (; at + 8 <= size; at += 8) {
    uint64_t eight = 0;
    std::memcpy(&eight, bytes + at, sizeof eight);
    if (eight == 0) continue;
    if constexpr (std::endian::native == std::endian::little) {
      // The top bit of each byte that is not zero, byte `at + k` in bits 8k to 8k + 7.
      constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7f;
      uint64_t nonZero = (((eight & kLow7) + kLow7) | eight) & ~kLow7;
      for (; nonZero != 0; nonZero &= nonZero - 1) {
        if (!call(at + static_cast<size_t>(std::countr_zero(nonZero) / 8))) return;
      }
    } else {
      for (size_t one = at; one < at + 8; ++one) {
        if (bytes[one] != 0 && !call(one)) return;
      }
    }
  }
  for (; at < size; ++at) {
    if (bytes[at] != 0 && !call(at)) return;
  }
}

}  // namespace pelloran

#endif  // PELLORAN_CLI_RESTORE_BYTE_WALK_H
