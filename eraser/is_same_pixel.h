// Exact comparison of two stored pixels.
#ifndef PELLORAN_ERASER_IS_SAME_PIXEL_H
#define PELLORAN_ERASER_IS_SAME_PIXEL_H

#include <cstdint>

#include "host/filter.h"

namespace pelloran {

inline bool IsBlack(const PIXEL_YC &pixel) {
  return pixel.y == 0 && pixel.cb == 0 && pixel.cr == 0;
}

// True when the pixel `offset` pixels after `pixel` holds the same three values.
// No bound test: the caller keeps the index below the buffer capacity.
inline bool IsSamePixel(const PIXEL_YC *pixel, int64_t offset) {
  const PIXEL_YC &other = pixel[offset];
  return pixel->y == other.y && pixel->cb == other.cb && pixel->cr == other.cr;
}

}  // namespace pelloran

#endif  // PELLORAN_ERASER_IS_SAME_PIXEL_H
