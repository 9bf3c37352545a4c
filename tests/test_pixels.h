// Named pixel values shared by the behaviour tests.
#ifndef PELLORAN_TESTS_TEST_PIXELS_H
#define PELLORAN_TESTS_TEST_PIXELS_H

#include <ostream>

#include "host/filter.h"

inline bool operator==(const PIXEL_YC &a, const PIXEL_YC &b) {
  return a.y == b.y && a.cb == b.cb && a.cr == b.cr;
}

inline std::ostream &operator<<(std::ostream &out, const PIXEL_YC &p) {
  return out << "(" << p.y << ", " << p.cb << ", " << p.cr << ")";
}

namespace pelloran::test {

inline constexpr PIXEL_YC kG = {1000, 100, -100};  // background
inline constexpr PIXEL_YC kT = {3000, -500, 700};  // text colour
inline constexpr PIXEL_YC kU = {2000, 300, 300};   // another text colour
inline constexpr PIXEL_YC kK = {0, 0, 0};          // black
inline constexpr PIXEL_YC kZ = {0, 5, 0};          // y = 0 but not black
inline constexpr PIXEL_YC kMark = {4096, 0, 0};

struct Placed {
  int column;
  int row;
  PIXEL_YC value;
};

struct Position {
  int column;
  int row;
};

}  // namespace pelloran::test

#endif  // PELLORAN_TESTS_TEST_PIXELS_H
