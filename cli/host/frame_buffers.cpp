#include "cli/host/frame_buffers.h"

#include <algorithm>
#include <array>
#include <thread>
#include <vector>

#include "cli/host/yc_convert.h"
#include "cli/vector_code.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define PELLORAN_YC_AVX2 1
#endif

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

#if defined(PELLORAN_YC_AVX2)
// Pixels converted at once.
constexpr int kYcBlock = 8;

bool HasAvx2() { return VectorCodeInUse() >= VectorCode::kAvx2; }

// Byte shuffles for eight pixels: their red, green and blue samples out of
// 24 (or 32) bytes in two 16-byte halves, and their y, cb and cr (a 16-bit
// lane each) into the three 16-byte parts of their PIXEL_YCs.
struct YcShuffles {
  int8_t sample[2][3][2][16];  // [channels 3 or 4][colour][half]
  int8_t spread[3][3][16];     // [part][y, cb or cr]
};

constexpr YcShuffles MakeYcShuffles() {
  YcShuffles table{};
  for (int layout = 0; layout < 2; ++layout) {
    const int channels = 3 + layout;
    for (int colour = 0; colour < 3; ++colour) {
      for (int half = 0; half < 2; ++half) {
        for (int lane = 0; lane < 16; ++lane) {
          const int at = lane < kYcBlock ? channels * lane + colour : -1;
          table.sample[layout][colour][half][lane] =
              at >= 0 && at / 16 == half ? static_cast<int8_t>(at % 16) : -1;
        }
      }
    }
  }
  for (int part = 0; part < 3; ++part) {
    for (int channel = 0; channel < 3; ++channel) {
      for (int lane = 0; lane < 8; ++lane) {
        const int sample = 8 * part + lane;
        const bool mine = sample % 3 == channel;
        const int pixel = sample / 3;
        table.spread[part][channel][2 * lane] = mine ? static_cast<int8_t>(2 * pixel) : -1;
        table.spread[part][channel][2 * lane + 1] = mine ? static_cast<int8_t>(2 * pixel + 1) : -1;
      }
    }
  }
  return table;
}

constexpr YcShuffles kYcShuffles = MakeYcShuffles();

__attribute__((target("avx2"))) inline __m128i Bytes(const int8_t (&bytes)[16]) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes));
}

// floor(numerator / denominator) for four numerators below 2^31 in size: a
// double holds each exactly, and a quotient that is not whole lies at least
// 1 / denominator (above 1e-6) from the next whole number, far beyond the
// reciprocal's rounding (below 1e-12 for quotients of this size).
__attribute__((target("avx2"))) inline __m128i FloorQuotients(__m128i numerators,
                                                              double denominator) {
  const __m256d quotients = _mm256_add_pd(
      _mm256_mul_pd(_mm256_cvtepi32_pd(numerators), _mm256_set1_pd(1.0 / denominator)),
      _mm256_set1_pd(1e-9));
  return _mm256_cvttpd_epi32(_mm256_floor_pd(quotients));
}

// RoundDiv(kYScale * weighted, kRgbScale * scale) for eight pixels, as
// floor((2 kYScale weighted + kRgbScale scale) / (2 kRgbScale scale)).
__attribute__((target("avx2"))) inline __m128i RoundedQuotients(__m256i weighted, int scale) {
  using namespace yc_detail;
  const __m256i numerators = _mm256_add_epi32(
      _mm256_slli_epi32(weighted, 13), _mm256_set1_epi32(static_cast<int32_t>(kRgbScale * scale)));
  const double denominator = static_cast<double>(2 * kRgbScale * scale);
  return _mm_packs_epi32(FloorQuotients(_mm256_castsi256_si128(numerators), denominator),
                         FloorQuotients(_mm256_extracti128_si256(numerators, 1), denominator));
}

// One colour of eight pixels, a 32-bit lane each.
__attribute__((target("avx2"))) inline __m256i Colour(__m128i low, __m128i high,
                                                      const int8_t (&shuffles)[2][16]) {
  return _mm256_cvtepu8_epi32(_mm_or_si128(_mm_shuffle_epi8(low, Bytes(shuffles[0])),
                                           _mm_shuffle_epi8(high, Bytes(shuffles[1]))));
}

__attribute__((target("avx2"))) inline __m256i Weighted(__m256i a, int wa, __m256i b, int wb,
                                                        __m256i c, int wc) {
  return _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(a, _mm256_set1_epi32(wa)),
                                           _mm256_mullo_epi32(b, _mm256_set1_epi32(wb))),
                          _mm256_mullo_epi32(c, _mm256_set1_epi32(wc)));
}

// RgbToYc on `blocks` times eight pixels of `channels` bytes.
__attribute__((target("avx2"))) void RowToYcAvx2(const uint8_t *source, int channels,
                                                 PIXEL_YC *target, int blocks) {
  const auto &shuffles = kYcShuffles.sample[channels - 3];
  for (int block = 0; block < blocks; ++block) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(source));
    const __m128i high = channels == 4
                             ? _mm_loadu_si128(reinterpret_cast<const __m128i *>(source + 16))
                             : _mm_loadl_epi64(reinterpret_cast<const __m128i *>(source + 16));
    const __m256i r = Colour(low, high, shuffles[0]), g = Colour(low, high, shuffles[1]),
                  b = Colour(low, high, shuffles[2]);
    // The weights of RgbToYc.
    const __m128i y = RoundedQuotients(Weighted(r, 299, g, 587, b, 114), 1000);
    const __m128i cb = RoundedQuotients(Weighted(r, -299, g, -587, b, 886), 1772);
    const __m128i cr = RoundedQuotients(Weighted(r, 701, g, -587, b, -114), 1402);
    auto *out = reinterpret_cast<__m128i *>(target);
    for (int part = 0; part < 3; ++part) {
      const auto &spread = kYcShuffles.spread[part];
      _mm_storeu_si128(out + part,
                       _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(y, Bytes(spread[0])),
                                                 _mm_shuffle_epi8(cb, Bytes(spread[1]))),
                                    _mm_shuffle_epi8(cr, Bytes(spread[2]))));
    }
    source += kYcBlock * channels;
    target += kYcBlock;
  }
}
#endif

// Buffer rows firstRow up to endRow: picture rows converted, border and spare pixels grey.
void ImageRowsToYc(const RgbImage &image, const FrameGeometry &geometry, PIXEL_YC *buffer,
                   int firstRow, int endRow) {
  const int channels = image.channels;
  const int pictureW = geometry.pictureW();
#if defined(PELLORAN_YC_AVX2)
  const bool vectors = HasAvx2() && (channels == 3 || channels == 4);
#endif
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
    int column = 0;
#if defined(PELLORAN_YC_AVX2)
    if (vectors) {
      // The last block of three-byte pixels reads 24 bytes, no further.
      const int blocks = pictureW / kYcBlock;
      RowToYcAvx2(source, channels, picture, blocks);
      column = blocks * kYcBlock;
    }
#endif
    for (; column < pictureW; ++column) {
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
