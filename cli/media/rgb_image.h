// An 8-bit RGB or RGBA picture, rows packed without padding.
#ifndef PELLORAN_CLI_MEDIA_RGB_IMAGE_H
#define PELLORAN_CLI_MEDIA_RGB_IMAGE_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pelloran {

// Largest picture accepted, per side and in pixels, so a hostile header
// cannot ask for more memory than a frame could use.
inline constexpr int kMaxPictureSide = 16384;
inline constexpr int64_t kMaxPicturePixels = int64_t{1} << 26;

inline bool PictureSizeAllowed(int64_t w, int64_t h) {
  return w <= kMaxPictureSide && h <= kMaxPictureSide && w * h <= kMaxPicturePixels;
}

// A pixel's brightness from its first three samples (BT.601 weights in
// eighths of a 256th), quick enough for every pixel of a picture.
inline int Luma(const uint8_t *pixel) {
  return (77 * pixel[0] + 150 * pixel[1] + 29 * pixel[2]) >> 8;
}

struct RgbImage {
  int width = 0;
  int height = 0;
  int channels = 3;  // 3: RGB, 4: RGBA (alpha passes through the filter untouched)
  std::vector<uint8_t> samples;

  RgbImage() = default;
  RgbImage(int w, int h, int channelCount)
      : width(w),
        height(h),
        channels(channelCount),
        samples(static_cast<size_t>(w) * static_cast<size_t>(h) *
                static_cast<size_t>(channelCount)) {}

  bool hasAlpha() const { return channels == 4; }
  size_t rowBytes() const { return static_cast<size_t>(width) * static_cast<size_t>(channels); }
  uint8_t *row(int y) { return samples.data() + static_cast<size_t>(y) * rowBytes(); }
  const uint8_t *row(int y) const { return samples.data() + static_cast<size_t>(y) * rowBytes(); }
};

}  // namespace pelloran

#endif  // PELLORAN_CLI_MEDIA_RGB_IMAGE_H
