#include "cli/host/frame_buffers.h"

#include <algorithm>
#include <array>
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

// Buffer rows firstRow up to endRow: picture rows converted, border and spare pixels grey.
void ImageRowsToYc(const RgbImage &image, const FrameGeometry &geometry, PIXEL_YC *buffer,
                   int firstRow, int endRow) {
  const int channels = image.channels;
  const int pictureW = geometry.pictureW();
  for (int row = firstRow; row < endRow; ++row) {
    PIXEL_YC *line = buffer + static_cast<int64_t>(row) * geometry.maxW;
    const int pictureRow = row - kFrameBorder;
    if (pictureRow < 0 || pictureRow >= geometry.pictureH()) {
      std::fill(line, line + geometry.maxW, kSparePixel);
      continue;
    }
    std::fill(line, line + kFrameBorder, kSparePixel);
    const uint8_t *source = image.row(pictureRow);
    PIXEL_YC *picture = line + kFrameBorder;
    for (int column = 0; column < pictureW; ++column) {
      const uint8_t *sample = source + static_cast<int64_t>(column) * channels;
      picture[column] = RgbToYc(Rgb8{sample[0], sample[1], sample[2]});
    }
    std::fill(picture + pictureW, line + geometry.maxW, kSparePixel);
  }
}

void YcRowsToImage(const PIXEL_YC *buffer, const FrameGeometry &geometry, RgbImage &image,
                   int firstRow, int endRow) {
  const int channels = image.channels;
  for (int row = firstRow; row < endRow; ++row) {
    const PIXEL_YC *picture = buffer + geometry.PictureIndex(0, row);
    uint8_t *target = image.row(row);
    for (int column = 0; column < geometry.pictureW(); ++column) {
      const Rgb8 rgb = YcToRgb(picture[column]);
      uint8_t *sample = target + static_cast<int64_t>(column) * channels;
      sample[0] = rgb.r;
      sample[1] = rgb.g;
      sample[2] = rgb.b;
    }
  }
}

// One side of the picture seen from its border: `length` pixels along it, and
// for each position the picture's pixels going inwards and the border pixel.
struct Side {
  int length;
  int depth;
  int firstPosition;    // position 0's place along the whole picture's side
  int64_t firstBorder;  // buffer index of the border pixel at position 0
  int64_t alongStep;    // from one position to the next
  int64_t firstInner;   // buffer index of the picture's pixel at position 0, depth 0
  int64_t inwardStep;   // from one depth to the next
};

// The pixel of median y among the side's pixels at positions begin..end.
PIXEL_YC MedianAlong(const PIXEL_YC *buffer, const Side &side, int begin, int end) {
  std::array<PIXEL_YC, kBorderSampleLength * kBorderSampleDepth> samples{};
  size_t count = 0;
  for (int position = begin; position < end; ++position) {
    const int64_t at = side.firstInner + position * side.alongStep;
    for (int depth = 0; depth < side.depth; ++depth) {
      samples[count++] = buffer[at + depth * side.inwardStep];
    }
  }
  const auto middle = samples.begin() + static_cast<std::ptrdiff_t>(count / 2);
  std::nth_element(samples.begin(), middle, samples.begin() + static_cast<std::ptrdiff_t>(count),
                   [](const PIXEL_YC &a, const PIXEL_YC &b) { return a.y < b.y; });
  return *middle;
}

// Writes the side's border pixels; returns the values at its first and last positions.
// Blocks lie where they lie on the whole picture's side, so that an area of
// it gets the values the whole picture gets wherever its samples reach.
std::array<PIXEL_YC, 2> FillSideWithBackground(PIXEL_YC *buffer, const Side &side) {
  constexpr int kReach = (kBorderSampleLength - kBorderBlock) / 2;
  std::array<PIXEL_YC, 2> ends{};
  const int firstBlockEnd = kBorderBlock - side.firstPosition % kBorderBlock;
  for (int block = 0; block < side.length;
       block = block == 0 ? firstBlockEnd : block + kBorderBlock) {
    const int blockEnd = std::min(side.length, block == 0 ? firstBlockEnd : block + kBorderBlock);
    const PIXEL_YC value = OffTheColours(MedianAlong(buffer, side, std::max(0, block - kReach),
                                                     std::min(side.length, blockEnd + kReach)));
    for (int position = block; position < blockEnd; ++position) {
      buffer[side.firstBorder + position * side.alongStep] = value;
    }
    if (block == 0) ends[0] = value;
    ends[1] = value;
  }
  return ends;
}

void FillBorderWithBackground(const FrameGeometry &geometry, PIXEL_YC *buffer, BorderSides sides,
                              PictureOrigin origin) {
  const int w = geometry.pictureW(), h = geometry.pictureH();
  const int64_t row = geometry.maxW;
  const int64_t last = geometry.PictureIndex(w - 1, h - 1);
  struct Task {
    BorderSide side;
    Side along;
    int64_t firstCorner;  // the border pixels before position 0 and after the last
    int64_t lastCorner;
    std::array<PIXEL_YC, 2> ends{};
  };
  // Top and bottom last: a corner is read only when the rectangle reaches both
  // of its sides, and it takes the value at the end of the top or bottom side.
  std::array<Task, 4> tasks{{
      {kLeftSide,
       {h, std::min(w, kBorderSampleDepth), origin.y, geometry.PictureIndex(-1, 0), row,
        geometry.PictureIndex(0, 0), 1},
       geometry.PictureIndex(-1, -1),
       geometry.PictureIndex(-1, h)},
      {kRightSide,
       {h, std::min(w, kBorderSampleDepth), origin.y, geometry.PictureIndex(w, 0), row,
        geometry.PictureIndex(w - 1, 0), -1},
       geometry.PictureIndex(w, -1),
       geometry.PictureIndex(w, h)},
      {kTopSide,
       {w, std::min(h, kBorderSampleDepth), origin.x, geometry.PictureIndex(0, -1), 1,
        geometry.PictureIndex(0, 0), row},
       geometry.PictureIndex(-1, -1),
       geometry.PictureIndex(w, -1)},
      {kBottomSide,
       {w, std::min(h, kBorderSampleDepth), origin.x, geometry.PictureIndex(0, h), 1,
        last - (w - 1), -row},
       geometry.PictureIndex(-1, h),
       geometry.PictureIndex(w, h)},
  }};
  // A large picture's sides take some hundred microseconds each: one thread a side.
  const bool threaded = static_cast<int64_t>(w) * h >= kPixelsPerThread;
  std::vector<std::thread> helpers;
  for (Task &task : tasks) {
    if ((sides & task.side) == 0) continue;
    const auto fill = [&buffer, &task] { task.ends = FillSideWithBackground(buffer, task.along); };
    if (threaded) {
      helpers.emplace_back(fill);
    } else {
      fill();
    }
  }
  for (std::thread &helper : helpers) helper.join();
  for (const Task &task : tasks) {
    if ((sides & task.side) == 0) continue;
    buffer[task.firstCorner] = task.ends[0];
    buffer[task.lastCorner] = task.ends[1];
  }
}

}  // namespace

FrameGeometry BorderedGeometry(int pictureW, int pictureH) {
  const int w = pictureW + 2 * kFrameBorder, h = pictureH + 2 * kFrameBorder;
  return FrameGeometry{w, h, RoundUpWithSpare(w), RoundUpWithSpare(h)};
}

PIXEL_YC OffTheColours(PIXEL_YC value) {
  const PIXEL_YC back = RgbToYc(YcToRgb(value));
  if (back.y != value.y || back.cb != value.cb || back.cr != value.cr) return value;
  value.y = static_cast<short>(value.y < kSparePixel.y ? value.y + 1 : value.y - 1);
  return value;
}

void ImageToYc(const RgbImage &image, const FrameGeometry &geometry, PIXEL_YC *buffer,
               BorderSides backgroundSides, PictureOrigin origin) {
  ForRowBands(geometry, geometry.maxH, [&](int firstRow, int endRow) {
    ImageRowsToYc(image, geometry, buffer, firstRow, endRow);
  });
  if (backgroundSides != kNoSide) {
    FillBorderWithBackground(geometry, buffer, backgroundSides, origin);
  }
}

void YcToImage(const PIXEL_YC *buffer, const FrameGeometry &geometry, RgbImage &image) {
  ForRowBands(geometry, geometry.pictureH(), [&](int firstRow, int endRow) {
    YcRowsToImage(buffer, geometry, image, firstRow, endRow);
  });
}

}  // namespace pelloran
