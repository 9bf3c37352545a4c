// 8-bit RGB <-> PIXEL_YC, BT.601 weights, y 0..4096 and cb/cr -2048..2048.
//
// Both directions use exact rational coefficients with round-half-up, so the
// conversion is fully determined and the same on every platform. The forward
// map is injective and the inverse takes every image of it back exactly: the
// rounding of y, cb and cr moves a colour by less than 0.09 of an 8-bit step.
// Black converts to exactly (0, 0, 0), as the filter's shadow rule needs.
#ifndef PELLORAN_CLI_HOST_YC_CONVERT_H
#define PELLORAN_CLI_HOST_YC_CONVERT_H

#include <cstdint>

#include "host/filter.h"

namespace pelloran {

struct Rgb8 {
  uint8_t r;
  uint8_t g;
  uint8_t b;
};

namespace yc_detail {

// floor(numerator / denominator) for a positive denominator.
constexpr int64_t FloorDiv(int64_t numerator, int64_t denominator) {
  const int64_t quotient = numerator / denominator;
  return (numerator % denominator != 0 && numerator < 0) ? quotient - 1 : quotient;
}

// numerator / denominator rounded to nearest, halves up.
constexpr int64_t RoundDiv(int64_t numerator, int64_t denominator) {
  return FloorDiv(2 * numerator + denominator, 2 * denominator);
}

constexpr uint8_t ClampTo8Bit(int64_t value) {
  return static_cast<uint8_t>(value < 0 ? 0 : (value > 255 ? 255 : value));
}

// Full-scale y and the 8-bit full scale it corresponds to.
inline constexpr int64_t kYScale = 4096;
inline constexpr int64_t kRgbScale = 255;

}  // namespace yc_detail

// y  = 4096/255 * (0.299 R + 0.587 G + 0.114 B)
// cb = 4096/255 * (B - Y') / 1.772, cr = 4096/255 * (R - Y') / 1.402
constexpr PIXEL_YC RgbToYc(Rgb8 rgb) {
  using namespace yc_detail;
  const int64_t r = rgb.r, g = rgb.g, b = rgb.b;
  const int64_t y = RoundDiv(kYScale * (299 * r + 587 * g + 114 * b), kRgbScale * 1000);
  const int64_t cb = RoundDiv(kYScale * (886 * b - 299 * r - 587 * g), kRgbScale * 1772);
  const int64_t cr = RoundDiv(kYScale * (701 * r - 587 * g - 114 * b), kRgbScale * 1402);
  return PIXEL_YC{static_cast<short>(y), static_cast<short>(cb), static_cast<short>(cr)};
}

// The exact inverse of the rational map above, rounded and clamped to 0..255.
// Any 16-bit triple is accepted: values the filter computed need not be the
// image of an 8-bit colour.
constexpr Rgb8 YcToRgb(PIXEL_YC yc) {
  using namespace yc_detail;
  const int64_t y = yc.y, cb = yc.cb, cr = yc.cr;
  const int64_t r = RoundDiv(kRgbScale * (1000 * y + 1402 * cr), kYScale * 1000);
  const int64_t g =
      RoundDiv(kRgbScale * (587000 * y - 202008 * cb - 419198 * cr), kYScale * 587000);
  const int64_t b = RoundDiv(kRgbScale * (1000 * y + 1772 * cb), kYScale * 1000);
  return Rgb8{ClampTo8Bit(r), ClampTo8Bit(g), ClampTo8Bit(b)};
}

}  // namespace pelloran

#endif  // PELLORAN_CLI_HOST_YC_CONVERT_H
