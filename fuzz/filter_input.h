// The byte layout that fuzz_filter_proc reads, so seeds can be written by hand.
//
//   0 w % 65        1 h % 65        2 spare columns % 9    3 spare rows % 9
//   4..11 four little-endian uint16 track values: with the top bit clear the
//         value is taken modulo (frame side + 3), else modulo the bar's maximum;
//         1 is added either way, so every value lies within the bar's range
//   12 flags: bits 0-1 check box value, bit 2 host is saving, bit 3 maxima all 1
//   13 extra palette colours % 5, followed by 6 bytes (y, cb, cr LE) each
//   then one byte per pixel in buffer order: an index into the palette
//   [black, (0,1,0), (0,0,-1), (1,0,0), extras...]; missing bytes repeat the last.
#ifndef PELLORAN_FUZZ_FILTER_INPUT_H
#define PELLORAN_FUZZ_FILTER_INPUT_H

#include <cstddef>
#include <cstdint>

#include "tests/reference.h"

namespace pelloran::fuzz {

inline constexpr size_t kHeaderBytes = 14;

inline test::ReferenceInput DecodeFilterInput(const uint8_t *bytes, size_t size) {
  uint8_t header[kHeaderBytes] = {};
  for (size_t i = 0; i < kHeaderBytes && i < size; ++i) header[i] = bytes[i];
  size_t next = kHeaderBytes;

  test::ReferenceInput in;
  in.w = header[0] % 65;
  in.h = header[1] % 65;
  in.maxW = in.w + header[2] % 9;
  in.maxH = in.h + header[3] % 9;
  auto track = [&](int at, int side, int maximum) {
    const int value = header[at] | (header[at + 1] << 8);
    return 1 + ((value & 0x8000) ? (value & 0x7fff) % maximum : value % (side + 3));
  };
  in.track = {track(4, in.w, 1920), track(6, in.h, 1080), track(8, in.w, 1920),
              track(10, in.h, 1080)};
  in.check = header[12] & 3;
  in.saving = (header[12] & 4) != 0;
  if (header[12] & 8) in.maxima = {1, 1, 1, 1};

  PIXEL_YC palette[9] = {{0, 0, 0}, {0, 1, 0}, {0, 0, -1}, {1, 0, 0}};
  size_t colours = 4;
  const int extras = header[13] % 5;
  for (int i = 0; i < extras && next + 6 <= size; ++i, next += 6) {
    auto sample = [&](size_t at) {
      return static_cast<short>(static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8)));
    };
    palette[colours++] = PIXEL_YC{sample(next), sample(next + 2), sample(next + 4)};
  }

  const size_t capacity = static_cast<size_t>(in.maxW) * static_cast<size_t>(in.maxH);
  in.edit.resize(capacity);
  uint8_t index = 0;
  for (size_t i = 0; i < capacity; ++i) {
    if (next < size) index = bytes[next++];
    in.edit[i] = palette[index % colours];
  }
  return in;
}

}  // namespace pelloran::fuzz

#endif  // PELLORAN_FUZZ_FILTER_INPUT_H
