#include "cli/host/frame_buffers.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "cli/host/yc_convert.h"

namespace pelloran {

namespace {

int RoundUpWithSpare(int size) {
  const int withSpare = size + 1;
  return (withSpare + kBufferAlignment - 1) / kBufferAlignment * kBufferAlignment;
}

// Converting a large frame is worth a few threads; a small one is not.
constexpr int64_t kPixelsPerThread = int64_t{1} << 18;
constexpr int kMaxConversionThreads = 4;

// Runs convertRows(firstRow, endRow) over bands of rows, on several threads for large frames.
template <typename ConvertRows>
void ForRowBands(const FrameGeometry &geometry, int rowCount, ConvertRows convertRows) {
  const int64_t pixels = static_cast<int64_t>(geometry.maxW) * rowCount;
  const int hardware = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int bands = static_cast<int>(
      std::clamp<int64_t>(pixels / kPixelsPerThread, 1, std::min(kMaxConversionThreads, hardware)));
  if (bands == 1) {
    convertRows(0, rowCount);
    return;
  }
  std::vector<std::thread> helpers;
  const int rowsPerBand = (rowCount + bands - 1) / bands;
  for (int band = 1; band < bands; ++band) {
    const int first = std::min(rowCount, band * rowsPerBand);
    const int end = std::min(rowCount, first + rowsPerBand);
    helpers.emplace_back([=] { convertRows(first, end); });
  }
  convertRows(0, std::min(rowCount, rowsPerBand));
  for (std::thread &helper : helpers) helper.join();
}

}  // namespace

FrameGeometry PaddedGeometry(int w, int h) {
  return FrameGeometry{w, h, RoundUpWithSpare(w), RoundUpWithSpare(h)};
}

void ImageToYc(const RgbImage &image, const FrameGeometry &geometry, PIXEL_YC *buffer) {
  ForRowBands(geometry, geometry.maxH, [&](int firstRow, int endRow) {
    ImageRowsToYc(image, geometry, buffer, firstRow, endRow);
  });
}

void ImageRowsToYc(const RgbImage &image, const FrameGeometry &geometry, PIXEL_YC *buffer,
                   int firstRow, int endRow) {
  const int channels = image.channels;
  for (int row = firstRow; row < endRow; ++row) {
    PIXEL_YC *line = buffer + static_cast<int64_t>(row) * geometry.maxW;
    int column = 0;
    if (row < geometry.h) {
      const uint8_t *source = image.row(row);
      for (; column < geometry.w; ++column) {
        const uint8_t *sample = source + static_cast<int64_t>(column) * channels;
        line[column] = RgbToYc(Rgb8{sample[0], sample[1], sample[2]});
      }
    }
    for (; column < geometry.maxW; ++column) line[column] = kSparePixel;
  }
}

void YcToImage(const PIXEL_YC *buffer, const FrameGeometry &geometry, RgbImage &image) {
  ForRowBands(geometry, geometry.h, [&](int firstRow, int endRow) {
    YcRowsToImage(buffer, geometry, image, firstRow, endRow);
  });
}

void YcRowsToImage(const PIXEL_YC *buffer, const FrameGeometry &geometry, RgbImage &image,
                   int firstRow, int endRow) {
  const int channels = image.channels;
  for (int row = firstRow; row < endRow; ++row) {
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
