// Small pictures and rectangles read from fuzzer bytes, for the targets of
// the lossy stage, the fill and the finder. A picture is one byte a pixel, an
// index into a palette of the colours text, shadows and codec noise give:
//   [black, near black (8, 6, 9), white, yellow (250, 240, 40), dark grey 30,
//    mid grey (120, 130, 140), extras...]
// Missing bytes repeat the last, so short inputs give flat areas. With alpha,
// a pixel's alpha is its index times 37.
#ifndef PELLORAN_FUZZ_PICTURE_INPUT_H
#define PELLORAN_FUZZ_PICTURE_INPUT_H

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cli/host/work_rectangle.h"
#include "cli/media/rgb_image.h"

namespace pelloran::fuzz {

// Reads the input front to back; past its end every byte reads as 0.
class ByteReader {
 public:
  ByteReader(const uint8_t *bytes, size_t size) : bytes_(bytes), size_(size) {}
  uint8_t Next() { return at_ < size_ ? bytes_[at_++] : 0; }
  bool AtEnd() const { return at_ >= size_; }

 private:
  const uint8_t *bytes_;
  size_t size_;
  size_t at_ = 0;
};

// `extras` (0-4) more palette colours, three bytes each, then the pixels.
inline RgbImage ReadPicture(ByteReader &in, int w, int h, bool alpha) {
  std::vector<std::array<uint8_t, 3>> palette = {{0, 0, 0},      {8, 6, 9},    {255, 255, 255},
                                                 {250, 240, 40}, {30, 30, 30}, {120, 130, 140}};
  const int extras = in.Next() % 5;
  for (int index = 0; index < extras; ++index) palette.push_back({in.Next(), in.Next(), in.Next()});
  RgbImage image(w, h, alpha ? 4 : 3);
  uint8_t index = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      if (!in.AtEnd()) index = static_cast<uint8_t>(in.Next() % palette.size());
      uint8_t *pixel = image.row(y) + static_cast<size_t>(x) * image.channels;
      std::copy(palette[index].begin(), palette[index].end(), pixel);
      if (alpha) pixel[3] = static_cast<uint8_t>(index * 37);
    }
  }
  return image;
}

// A rectangle of at least one pixel inside a w x h picture: four bytes.
inline WorkRectangle ReadRectangle(ByteReader &in, int w, int h) {
  WorkRectangle rect;
  rect.x0 = in.Next() % w;
  rect.y0 = in.Next() % h;
  rect.x1 = rect.x0 + 1 + in.Next() % (w - rect.x0);
  rect.y1 = rect.y0 + 1 + in.Next() % (h - rect.y0);
  return rect;
}

// One bit a pixel of `rect`, rows of rect.width(), lowest bit first.
inline std::vector<uint8_t> ReadBits(ByteReader &in, const WorkRectangle &rect) {
  std::vector<uint8_t> bits(static_cast<size_t>(rect.area()));
  uint8_t byte = 0;
  for (size_t index = 0; index < bits.size(); ++index) {
    if (index % 8 == 0) byte = in.Next();
    bits[index] = (byte >> (index % 8)) & 1;
  }
  return bits;
}

}  // namespace pelloran::fuzz

#endif  // PELLORAN_FUZZ_PICTURE_INPUT_H
