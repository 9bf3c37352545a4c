/*
 * Converts between an RgbImage and a padded PIXEL_YC buffer whose shape PaddedGeometry gives.
 * ImageToYc fills every buffer row, putting kSparePixel beyond the picture. YcToImage reads back
 * only the w x h picture pixels.
 */
#include "cli/frame_buffers.h"

#include "cli/yc_convert.h"

namespace pelloran {

namespace {

// Adding one before rounding means even an already aligned size gains a whole alignment step, so
// at least one spare pixel always follows the picture.
int RoundUpWithSpare(int size) {
  const int withSpare = size + 1;
  return (withSpare + kBufferAlignment - 1) / kBufferAlignment * kBufferAlignment;
}

}  // namespace

FrameGeometry PaddedGeometry(int w, int h) {
  return FrameGeometry{w, h, RoundUpWithSpare(w), RoundUpWithSpare(h)};
}

void ImageToYc(const RgbImage &image, const FrameGeometry &geometry, PIXEL_YC *buffer) {
  const int channels = image.channels;
  for (int row = 0; row < geometry.maxH; ++row) {
    // Rows are maxW pixels apart; the 64-bit product keeps large buffers from overflowing int.
    PIXEL_YC *line = buffer + static_cast<int64_t>(row) * geometry.maxW;
    int column = 0;
    if (row < geometry.h) {
      const uint8_t *source = image.row(row);
      for (; column < geometry.w; ++column) {
        const uint8_t *sample = source + static_cast<int64_t>(column) * channels;
        line[column] = RgbToYc(Rgb8{sample[0], sample[1], sample[2]});
      }
    }
    // Columns past w, and whole rows at or past h, get the spare pixel.
    for (; column < geometry.maxW; ++column) line[column] = kSparePixel;
  }
}

void YcToImage(const PIXEL_YC *buffer, const FrameGeometry &geometry, RgbImage &image) {
  const int channels = image.channels;
  for (int row = 0; row < geometry.h; ++row) {
    const PIXEL_YC *line = buffer + static_cast<int64_t>(row) * geometry.maxW;
    uint8_t *target = image.row(row);
    for (int column = 0; column < geometry.w; ++column) {
      const Rgb8 rgb = YcToRgb(line[column]);
      uint8_t *sample = target + static_cast<int64_t>(column) * channels;
      sample[0] = rgb.r;
      sample[1] = rgb.g;
      sample[2] = rgb.b;
    }
  }
}

}  // namespace pelloran
