// A rectangle in picture coordinates, and its part inside a picture.
#ifndef PELLORAN_CLI_HOST_PICTURE_RECT_H
#define PELLORAN_CLI_HOST_PICTURE_RECT_H

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

namespace pelloran {

// Columns x .. x + w - 1 and rows y .. y + h - 1 of the picture, counted from 0.
struct PictureRect {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  bool empty() const { return w <= 0 || h <= 0; }
  bool operator==(const PictureRect &) const = default;
  std::string text() const {
    return std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(w) + "," +
           std::to_string(h);
  }
};

// The part of `requested` (X, Y, W, H, any integers) inside a picture of
// pictureW x pictureH; empty when none of it is.
inline PictureRect ClipToPicture(const std::array<int, 4> &requested, int pictureW, int pictureH) {
  // 64-bit: X + W must not overflow whatever the command line said.
  const int64_t left = std::max<int64_t>(requested[0], 0);
  const int64_t top = std::max<int64_t>(requested[1], 0);
  const int64_t right = std::min<int64_t>(int64_t{requested[0]} + requested[2], pictureW);
  const int64_t bottom = std::min<int64_t>(int64_t{requested[1]} + requested[3], pictureH);
  if (left >= right || top >= bottom) return PictureRect{};
  return PictureRect{static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
                     static_cast<int>(bottom - top)};
}

}  // namespace pelloran

#endif  // PELLORAN_CLI_HOST_PICTURE_RECT_H
