#include "cli/restore/ring_fill.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#define PELLORAN_RING_FILL_SSSE3 1
#endif

namespace pelloran {

namespace {

constexpr int kMeanRadius = 3;
constexpr int kWindow = 2 * kMeanRadius + 1;
constexpr uint16_t kUnreached = 0xFFFF;

// Lines are followed across the hole at most this many steps each way: the
// widest stroke with its shadow and ring is about six pixels.
constexpr int kReach = 6;
static_assert(kReach + 1 <= kFillRadius && kMeanRadius <= kFillRadius,
              "the ends of a line are read with their neighbours");
// How many sweeps relax the first fill towards a smooth surface: on holes a
// handful of pixels wide, twice as many change the result by a hair.
constexpr int kSmoothingSweeps = 5;
// Summed channel difference between the two ends of a line at which its
// weight falls to 1/sqrt(e), and at which the lines as a whole lose trust.
constexpr double kEndAgreement = 20.0;
constexpr double kLineTrust = 40.0;
// The share of the line estimate where the ends agree perfectly; the rest
// stays with the smooth surface, which is the safer guess on random texture.
constexpr double kLineShare = 0.6;

// Nearer pixels weigh more: 1 / distance squared, within a round window, and
// less for each layer between them and the pixel. The weights are whole
// multiples of 1 / kWeightScale (every squared distance in the window and
// every layer gap up to the radius divide it), so sums are exact in any order.
constexpr int kWeightScale = 2160;
std::array<int, kWindow * kWindow> DistanceWeights() {
  std::array<int, kWindow * kWindow> weights{};
  for (int dy = -kMeanRadius; dy <= kMeanRadius; ++dy) {
    for (int dx = -kMeanRadius; dx <= kMeanRadius; ++dx) {
      const int squared = dx * dx + dy * dy;
      const bool inside = squared > 0 && squared <= kMeanRadius * kMeanRadius + 1;
      weights[static_cast<size_t>((dy + kMeanRadius) * kWindow + dx + kMeanRadius)] =
          inside ? kWeightScale / squared : 0;
    }
  }
  return weights;
}

// Eight directions about 22.5 degrees apart, each a run of pixel offsets that steps
// one pixel along its major axis at a time.
struct Line {
  std::array<int, kReach> dx, dy;
  double stepLength;
};

std::array<Line, 8> Lines() {
  constexpr int kX[8] = {1, 0, 1, 1, 2, 1, 2, 1};
  constexpr int kY[8] = {0, 1, 1, -1, 1, 2, -1, -2};
  std::array<Line, 8> lines{};
  for (size_t d = 0; d < lines.size(); ++d) {
    const int major = std::max(std::abs(kX[d]), std::abs(kY[d]));
    for (int k = 1; k <= kReach; ++k) {
      lines[d].dx[static_cast<size_t>(k - 1)] =
          static_cast<int>(std::lround(k * static_cast<double>(kX[d]) / major));
      lines[d].dy[static_cast<size_t>(k - 1)] =
          static_cast<int>(std::lround(k * static_cast<double>(kY[d]) / major));
    }
    lines[d].stepLength = std::sqrt(static_cast<double>(kX[d] * kX[d] + kY[d] * kY[d])) / major;
  }
  return lines;
}

// The picture around the area, with each pixel's layer: 0 where known, the
// depth in the hole once reached, kUnreached where nothing known connects.
struct Field {
  RgbImage &image;
  int left, top, width, height;
  std::vector<uint16_t> layer;

  bool Inside(int x, int y) const { return x >= 0 && y >= 0 && x < width && y < height; }
  size_t Index(int x, int y) const { return static_cast<size_t>(y) * width + x; }
  bool Known(int x, int y) const { return Inside(x, y) && layer[Index(x, y)] == 0; }
  uint8_t *Pixel(int x, int y) const {
    return image.row(y + top) + static_cast<int64_t>(x + left) * image.channels;
  }
};

// What the lines through a pixel suggest, and how far to trust it.
struct LineGuess {
  std::array<float, 3> value{};
  float trust = 0;
};

// A line's end is the mean of the known pixels around it (centre counted
// twice), so that one noisy pixel neither decides nor paints the line. The
// weights are 2, 1 and 1/2, counted here in halves, so the mean is rounded
// exactly in integers.
std::array<int, 3> EndValue(const Field &field, int x, int y) {
  std::array<int, 3> sum{};
  int total = 0;
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) {
      if (!field.Known(x + dx, y + dy)) continue;
      const int weight = dx == 0 && dy == 0 ? 4 : (dx == 0 || dy == 0 ? 2 : 1);
      const uint8_t *pixel = field.Pixel(x + dx, y + dy);
      for (size_t c = 0; c < 3; ++c) sum[c] += weight * pixel[c];
      total += weight;
    }
  }
  for (int &value : sum) value = (2 * value + total) / (2 * total);
  return sum;
}

// Interpolates between the two known ends of each line through the pixel;
// lines whose ends agree weigh more, so edges and stripes carry across.
// exp(-d * d / (2 * scale * scale)) for every summed difference of two
// rounded colours.
std::array<double, 766> Bells(double scale) {
  std::array<double, 766> bells{};
  for (size_t d = 0; d < bells.size(); ++d) {
    const double difference = static_cast<double>(d);
    bells[d] = std::exp(-difference * difference / (2 * scale * scale));
  }
  return bells;
}

// Follows the lines through the chosen pixels on a copy of the field's
// layout bordered by kReach pixels, so that no step needs a bounds check,
// with the value of every line end worked out once: the ends are known
// pixels next to the hole, each shared by many lines.
class LineReader {
 public:
  LineReader(const Field &field, const std::vector<int32_t> &chosen)
      : stride_(field.width + 2 * kReach),
        state_(static_cast<size_t>(stride_) * (field.height + 2 * kReach), kOutside),
        ends_(state_.size()) {
    for (int y = 0; y < field.height; ++y) {
      for (int x = 0; x < field.width; ++x) {
        state_[Padded(x, y)] = field.layer[field.Index(x, y)] == 0 ? kKnown : kHole;
      }
    }
    for (const int32_t index : chosen) {
      const int x = index % field.width, y = index / field.width;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          const size_t end = Padded(x + dx, y + dy);
          if (state_[end] != kKnown) continue;
          const std::array<int, 3> value = EndValue(field, x + dx, y + dy);
          for (size_t c = 0; c < 3; ++c) ends_[end][c] = static_cast<int16_t>(value[c]);
          state_[end] = kEnd;
        }
      }
    }
    for (size_t d = 0; d < kLines.size(); ++d) {
      for (size_t k = 0; k < static_cast<size_t>(kReach); ++k) {
        steps_[d][k] = kLines[d].dy[k] * stride_ + kLines[d].dx[k];
        stepsBack_[d][k] = -steps_[d][k];
      }
    }
  }

  // Interpolates between the two known ends of each line through the pixel;
  // lines whose ends agree weigh more, so edges and stripes carry across.
  LineGuess Guess(int x, int y) const {
    static const std::array<double, 766> kAgreement = Bells(kEndAgreement);
    static const std::array<double, 766> kTrust = Bells(kLineTrust);
    const int64_t here = static_cast<int64_t>(Padded(x, y));
    LineGuess guess;
    std::array<double, 3> sum{};
    double total = 0;
    int closestEnds = -1;
    for (size_t d = 0; d < kLines.size(); ++d) {
      std::array<int, 2> steps{};
      steps[0] = StepsToEnd(here, steps_[d]);
      if (steps[0] == 0) continue;
      steps[1] = StepsToEnd(here, stepsBack_[d]);
      if (steps[1] == 0) continue;
      const std::array<size_t, 2> ends{
          static_cast<size_t>(here + steps_[d][static_cast<size_t>(steps[0] - 1)]),
          static_cast<size_t>(here - steps_[d][static_cast<size_t>(steps[1] - 1)])};
      const std::array<int16_t, 3> &a = ends_[ends[0]];
      const std::array<int16_t, 3> &b = ends_[ends[1]];
      int difference = 0;
      for (size_t c = 0; c < 3; ++c) difference += std::abs(a[c] - b[c]);
      if (closestEnds < 0 || difference < closestEnds) closestEnds = difference;
      const Shares &shares =
          kShares[d][static_cast<size_t>(steps[0] - 1)][static_cast<size_t>(steps[1] - 1)];
      const double weight = kAgreement[static_cast<size_t>(difference)] * shares.inverse;
      const double shareA = shares.ofA, shareB = shares.ofB;
      for (size_t c = 0; c < 3; ++c) {
        sum[c] +=
            weight * (static_cast<double>(a[c]) * shareA + static_cast<double>(b[c]) * shareB);
      }
      total += weight;
    }
    if (total <= 0) return guess;
    for (size_t c = 0; c < 3; ++c) guess.value[c] = static_cast<float>(sum[c] / total);
    guess.trust = static_cast<float>(kLineShare * kTrust[static_cast<size_t>(closestEnds)]);
    return guess;
  }

 private:
  // A known pixel next to the hole is where lines end; other known pixels
  // are never reached first.
  static constexpr uint8_t kHole = 0, kKnown = 1, kEnd = 2, kOutside = 3;
  // Steps along `offsets` to the line's end: the first pixel that is an end
  // or outside, 0 if outside or none within reach. All steps are read (the
  // border keeps them inside) and the first stop found from a bit mask, as
  // branching on each pixel mispredicts about as often as not.
  int StepsToEnd(int64_t here, const std::array<int64_t, kReach> &offsets) const {
    static_assert(kEnd == 2 && kOutside == 3, "ends and the outside are the states from 2 up");
    unsigned stops = 0;
    for (size_t k = 0; k < static_cast<size_t>(kReach); ++k) {
      stops |= static_cast<unsigned>(state_[static_cast<size_t>(here + offsets[k])] >= kEnd) << k;
    }
    if (stops == 0) return 0;
    const int first = __builtin_ctz(stops);
    return state_[static_cast<size_t>(here + offsets[static_cast<size_t>(first)])] == kEnd
               ? first + 1
               : 0;
  }
  size_t Padded(int x, int y) const {
    return static_cast<size_t>(y + kReach) * stride_ + static_cast<size_t>(x + kReach);
  }
  static inline const std::array<Line, 8> kLines = Lines();
  // For each line and distance in steps to either end: the inverse of the
  // line's length and each end's share of the interpolation.
  struct Shares {
    double inverse, ofA, ofB;
  };
  using SharesTable = std::array<std::array<std::array<Shares, kReach>, kReach>, 8>;
  static SharesTable MakeShares() {
    SharesTable table{};
    for (size_t d = 0; d < kLines.size(); ++d) {
      for (int stepsA = 1; stepsA <= kReach; ++stepsA) {
        for (int stepsB = 1; stepsB <= kReach; ++stepsB) {
          const double toA = stepsA * kLines[d].stepLength, toB = stepsB * kLines[d].stepLength;
          const double inverse = 1 / (toA + toB);
          table[d][static_cast<size_t>(stepsA - 1)][static_cast<size_t>(stepsB - 1)] =
              Shares{inverse, toB * inverse, toA * inverse};
        }
      }
    }
    return table;
  }
  static inline const SharesTable kShares = MakeShares();

  int stride_;
  std::vector<uint8_t> state_;
  std::vector<std::array<int16_t, 3>> ends_;
  std::array<std::array<int64_t, kReach>, 8> steps_{};
  std::array<std::array<int64_t, kReach>, 8> stepsBack_{};
};

// Which reached pixels the `wanted` ones depend on: each pixel's mean reads
// the pixels of earlier layers within kMeanRadius, and those read theirs.
// `order` lists the reached pixels layer by layer.
std::vector<uint8_t> NeededFor(const Field &field, const std::vector<int32_t> &order,
                               const std::vector<uint8_t> &wanted) {
  std::vector<uint8_t> needed = wanted;
  const int width = field.width;
  for (auto at = order.rbegin(); at != order.rend(); ++at) {
    const int32_t index = *at;
    if (needed[static_cast<size_t>(index)] == 0) continue;
    const int y = index / width, x = index % width;
    const int depth = field.layer[static_cast<size_t>(index)];
    if (depth <= 1) continue;  // reads known pixels only
    for (int dy = -kMeanRadius; dy <= kMeanRadius; ++dy) {
      for (int dx = -kMeanRadius; dx <= kMeanRadius; ++dx) {
        if (!field.Inside(x + dx, y + dy)) continue;
        const size_t neighbour = field.Index(x + dx, y + dy);
        const int neighbourDepth = field.layer[neighbour];
        if (neighbourDepth > 0 && neighbourDepth < depth) needed[neighbour] = 1;
      }
    }
  }
  return needed;
}

#ifdef PELLORAN_RING_FILL_SSSE3
// The window's weights a row of eight pixels at a time (columns -3 to 4, the
// last and those outside the round window weighing zero): by gap 1, and what
// gaps 2 and 3 add to the one before, so that each pixel's weight is the sum
// of the steps its gap reaches.
struct WindowRows {
  alignas(16) int16_t gapOne[kWindow][8];
  alignas(16) int16_t gapTwoStep[kWindow][8];
  alignas(16) int16_t gapThreeStep[kWindow][8];
};

WindowRows MakeWindowRows(const std::array<int, kWindow * kWindow> &distanceWeights) {
  WindowRows rows{};
  for (int row = 0; row < kWindow; ++row) {
    for (int column = 0; column < kWindow; ++column) {
      const int distance = distanceWeights[static_cast<size_t>(row * kWindow + column)];
      rows.gapOne[row][column] = static_cast<int16_t>(distance);
      rows.gapTwoStep[row][column] = static_cast<int16_t>(distance / 2 - distance);
      rows.gapThreeStep[row][column] = static_cast<int16_t>(distance / 3 - distance / 2);
    }
  }
  return rows;
}

bool HasSsse3() {
  static const bool has = __builtin_cpu_supports("ssse3");
  return has;
}

// The weighted sums of the window around a pixel of layer `depth` whose
// eight-pixel rows (three channels a pixel) all lie inside the field: `layers`
// and `pixels` point at the window's top-left pixel. Writes the red, green
// and blue sums and the total weight.
__attribute__((target("ssse3"))) void WindowSumsSsse3(const uint16_t *layers, int layerStride,
                                                      const uint8_t *pixels, int64_t rowBytes,
                                                      int depth, const WindowRows &rows,
                                                      int32_t sums[4]) {
  // Bytes of each channel's eight pixels: five from the first 16 bytes, three
  // from the 16 that start at byte 8; -1 leaves the high byte zero.
  const __m128i redLow = _mm_setr_epi8(0, -1, 3, -1, 6, -1, 9, -1, 12, -1, -1, -1, -1, -1, -1, -1);
  const __m128i redHigh =
      _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 7, -1, 10, -1, 13, -1);
  const __m128i greenLow =
      _mm_setr_epi8(1, -1, 4, -1, 7, -1, 10, -1, 13, -1, -1, -1, -1, -1, -1, -1);
  const __m128i greenHigh =
      _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 8, -1, 11, -1, 14, -1);
  const __m128i blueLow =
      _mm_setr_epi8(2, -1, 5, -1, 8, -1, 11, -1, 14, -1, -1, -1, -1, -1, -1, -1);
  const __m128i blueHigh =
      _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 9, -1, 12, -1, 15, -1);
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi16(1);
  const __m128i two = _mm_set1_epi16(2);
  const __m128i depths = _mm_set1_epi16(static_cast<int16_t>(depth));
  __m128i red = zero, green = zero, blue = zero, total = zero;
  for (int row = 0; row < kWindow; ++row) {
    const __m128i layer = _mm_loadu_si128(reinterpret_cast<const __m128i *>(layers));
    // Later layers, the same layer and unreached pixels all give gap 0.
    const __m128i gap = _mm_subs_epu16(depths, layer);
    const __m128i reachesOne = _mm_cmpeq_epi16(gap, zero);
    const __m128i reachesTwo = _mm_cmpeq_epi16(_mm_subs_epu16(gap, one), zero);
    const __m128i reachesThree = _mm_cmpeq_epi16(_mm_subs_epu16(gap, two), zero);
    const __m128i weight = _mm_add_epi16(
        _mm_andnot_si128(reachesOne,
                         _mm_load_si128(reinterpret_cast<const __m128i *>(rows.gapOne[row]))),
        _mm_add_epi16(
            _mm_andnot_si128(reachesTwo, _mm_load_si128(reinterpret_cast<const __m128i *>(
                                             rows.gapTwoStep[row]))),
            _mm_andnot_si128(reachesThree, _mm_load_si128(reinterpret_cast<const __m128i *>(
                                               rows.gapThreeStep[row])))));
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(pixels));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i *>(pixels + 8));
    const __m128i reds =
        _mm_or_si128(_mm_shuffle_epi8(low, redLow), _mm_shuffle_epi8(high, redHigh));
    const __m128i greens =
        _mm_or_si128(_mm_shuffle_epi8(low, greenLow), _mm_shuffle_epi8(high, greenHigh));
    const __m128i blues =
        _mm_or_si128(_mm_shuffle_epi8(low, blueLow), _mm_shuffle_epi8(high, blueHigh));
    red = _mm_add_epi32(red, _mm_madd_epi16(reds, weight));
    green = _mm_add_epi32(green, _mm_madd_epi16(greens, weight));
    blue = _mm_add_epi32(blue, _mm_madd_epi16(blues, weight));
    total = _mm_add_epi32(total, _mm_madd_epi16(weight, one));
    layers += layerStride;
    pixels += rowBytes;
  }
  const __m128i sumsOfPairs =
      _mm_hadd_epi32(_mm_hadd_epi32(red, green), _mm_hadd_epi32(blue, total));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(sums), sumsOfPairs);
}
#endif

// Layer by layer from the outside, each pixel takes the weighted mean of
// pixels from earlier layers, so the result does not depend on the order
// within a layer. With `wanted` (one byte per field pixel), only those pixels
// and what they read are worked out.
void FillByLayers(Field &field, const std::vector<uint8_t> *wanted = nullptr) {
  const int width = field.width, height = field.height;
  std::vector<uint16_t> &layer = field.layer;
  std::vector<int32_t> order;
  std::vector<int32_t> frontier;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (layer[field.Index(x, y)] != kUnreached) continue;
      bool touchesKnown = false;
      for (int dy = -1; dy <= 1 && !touchesKnown; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          if (field.Known(x + dx, y + dy)) {
            touchesKnown = true;
            break;
          }
        }
      }
      if (touchesKnown) frontier.push_back(y * width + x);
    }
  }
  for (uint16_t depth = 1; !frontier.empty() && depth < kUnreached; ++depth) {
    for (const int32_t index : frontier) layer[static_cast<size_t>(index)] = depth;
    order.insert(order.end(), frontier.begin(), frontier.end());
    std::vector<int32_t> next;
    for (const int32_t index : frontier) {
      const int y = index / width, x = index % width;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          const int ny = y + dy, nx = x + dx;
          if (!field.Inside(nx, ny)) continue;
          uint16_t &neighbour = layer[field.Index(nx, ny)];
          if (neighbour != kUnreached) continue;
          neighbour = static_cast<uint16_t>(depth + 1);
          next.push_back(ny * width + nx);
        }
      }
    }
    frontier.swap(next);
  }

  static const std::array<int, kWindow *kWindow> kDistanceWeights = DistanceWeights();
  // Away from the field's border the window needs no bounds checks, and the
  // weight of each of its pixels for each layer gap (never more than the
  // radius, as a layer is the distance to the nearest known pixel) is looked
  // up; pixels of the same or later layers weigh zero instead of branching.
  struct Tap {
    int dx, dy;
    std::array<int32_t, kMeanRadius + 1> weight;  // by layer gap
  };
  static const std::vector<Tap> kTaps = [] {
    std::vector<Tap> taps;
    for (int dy = -kMeanRadius; dy <= kMeanRadius; ++dy) {
      for (int dx = -kMeanRadius; dx <= kMeanRadius; ++dx) {
        const int distance =
            kDistanceWeights[static_cast<size_t>((dy + kMeanRadius) * kWindow + dx + kMeanRadius)];
        if (distance == 0) continue;
        Tap tap{dx, dy, {}};
        for (int gap = 1; gap <= kMeanRadius; ++gap) {
          tap.weight[static_cast<size_t>(gap)] = distance / gap;
        }
        taps.push_back(tap);
      }
    }
    return taps;
  }();
  const int channels = field.image.channels;
  const int64_t rowBytes = static_cast<int64_t>(field.image.rowBytes());
#ifdef PELLORAN_RING_FILL_SSSE3
  static const WindowRows kWindowRows = MakeWindowRows(kDistanceWeights);
  const bool vectorRows = channels == 3 && HasSsse3();
#endif
  const std::vector<uint8_t> needed =
      wanted != nullptr ? NeededFor(field, order, *wanted) : std::vector<uint8_t>();
  for (const int32_t index : order) {
    if (wanted != nullptr && needed[static_cast<size_t>(index)] == 0) continue;
    const int y = index / width, x = index % width;
    const int depth = layer[static_cast<size_t>(index)];
    int32_t sum[3] = {0, 0, 0};
    int32_t total = 0;
    const bool clear =
        x >= kMeanRadius && y >= kMeanRadius && x + kMeanRadius < width && y + kMeanRadius < height;
#ifdef PELLORAN_RING_FILL_SSSE3
    // The rows of eight read one pixel past the window on the right.
    if (clear && vectorRows && x + kMeanRadius + 1 < width) {
      int32_t sums[4];
      WindowSumsSsse3(layer.data() + index - kMeanRadius * width - kMeanRadius, width,
                      field.Pixel(x - kMeanRadius, y - kMeanRadius), rowBytes, depth, kWindowRows,
                      sums);
      std::copy(sums, sums + 3, sum);
      total = sums[3];
    } else if (clear) {
#else
    if (clear) {
#endif
      const uint16_t *here = layer.data() + index;
      const uint8_t *centre = field.Pixel(x, y);
      for (const Tap &tap : kTaps) {
        const int gap = depth - here[tap.dy * width + tap.dx];
        const int32_t weight = tap.weight[static_cast<size_t>(std::clamp(gap, 0, kMeanRadius))];
        const uint8_t *sample = centre + tap.dy * rowBytes + tap.dx * channels;
        sum[0] += weight * sample[0];
        sum[1] += weight * sample[1];
        sum[2] += weight * sample[2];
        total += weight;
      }
    } else {
      for (int dy = -kMeanRadius; dy <= kMeanRadius; ++dy) {
        for (int dx = -kMeanRadius; dx <= kMeanRadius; ++dx) {
          const int nx = x + dx, ny = y + dy;
          if (!field.Inside(nx, ny)) continue;
          const int neighbourDepth = layer[field.Index(nx, ny)];
          if (neighbourDepth >= depth) continue;
          const int32_t weight = kDistanceWeights[static_cast<size_t>((dy + kMeanRadius) * kWindow +
                                                                      dx + kMeanRadius)] /
                                 (depth - neighbourDepth);
          const uint8_t *sample = field.Pixel(nx, ny);
          sum[0] += weight * sample[0];
          sum[1] += weight * sample[1];
          sum[2] += weight * sample[2];
          total += weight;
        }
      }
    }
    if (total == 0) continue;
    uint8_t *target = field.Pixel(x, y);
    for (int c = 0; c < 3; ++c)
      target[c] = static_cast<uint8_t>((2 * sum[c] + total) / (2 * total));
  }
}

// The eight neighbours, diagonal ones at half weight, in the order they are
// summed: the one to the left last, as its new value is the last one ready.
constexpr int kNeighbourX[8] = {-1, 0, 1, 1, -1, 0, 1, -1};
constexpr int kNeighbourY[8] = {1, 1, 1, 0, -1, -1, -1, 0};

// Relaxes the reached pixels towards the mean of their eight neighbours (the
// diagonal ones at half weight): the layered fill leaves steps between its
// layers, and a smooth surface through the known edge errs less on texture.
// Sweeps in raster order, each pixel using its neighbours' newest values.
// `chosen` lists the chosen pixels in raster order.
void SmoothReached(Field &field, const std::vector<int32_t> &chosen) {
  std::vector<int32_t> reached;
  reached.reserve(chosen.size());
  for (const int32_t index : chosen) {
    if (field.layer[static_cast<size_t>(index)] != kUnreached) reached.push_back(index);
  }
  // Only the reached pixels and their neighbours are ever read, so the
  // buffer is set there and never cleared. Four lanes a pixel, the fourth
  // unused, so that the channels are summed side by side.
  struct Colour {
    alignas(16) float channel[4];
  };
  static thread_local std::vector<Colour> values;
  if (values.size() < field.layer.size()) values.resize(field.layer.size());
  for (const int32_t index : reached) {
    const int y = index / field.width, x = index % field.width;
    for (int dy = -1; dy <= 1; ++dy) {
      if (y + dy < 0 || y + dy >= field.height) continue;
      for (int dx = -1; dx <= 1; ++dx) {
        if (x + dx < 0 || x + dx >= field.width) continue;
        const uint8_t *pixel = field.Pixel(x + dx, y + dy);
        Colour &value = values[field.Index(x + dx, y + dy)];
        for (int c = 0; c < 3; ++c) value.channel[c] = pixel[c];
        value.channel[3] = 0;
      }
    }
  }
  // The neighbours and their weights stay the same every sweep.
  struct Neighbours {
    std::array<int32_t, 8> index;
    std::array<float, 8> weight;
    int count;
    float total;
  };
  static thread_local std::vector<Neighbours> around;
  if (around.size() < reached.size()) around.resize(reached.size());
  for (size_t i = 0; i < reached.size(); ++i) {
    const int y = reached[i] / field.width, x = reached[i] % field.width;
    Neighbours &list = around[i];
    list.count = 0;
    list.total = 0;
    for (int n = 0; n < 8; ++n) {
      const int dx = kNeighbourX[n], dy = kNeighbourY[n];
      if (!field.Inside(x + dx, y + dy)) continue;
      const size_t neighbour = field.Index(x + dx, y + dy);
      if (field.layer[neighbour] == kUnreached) continue;
      const float weight = dx == 0 || dy == 0 ? 1.0f : 0.5f;
      list.index[static_cast<size_t>(list.count)] = static_cast<int32_t>(neighbour);
      list.weight[static_cast<size_t>(list.count)] = weight;
      ++list.count;
      list.total += weight;
    }
  }
  for (int sweep = 0; sweep < kSmoothingSweeps; ++sweep) {
    for (size_t i = 0; i < reached.size(); ++i) {
      const Neighbours &list = around[i];
      Colour &target = values[static_cast<size_t>(reached[i])];
#ifdef __SSE2__
      __m128 sum = _mm_setzero_ps();
      for (int n = 0; n < list.count; ++n) {
        const Colour &value = values[static_cast<size_t>(list.index[static_cast<size_t>(n)])];
        sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(list.weight[static_cast<size_t>(n)]),
                                         _mm_load_ps(value.channel)));
      }
      _mm_store_ps(target.channel, _mm_div_ps(sum, _mm_set1_ps(list.total)));
#else
      Colour sum{};
      for (int n = 0; n < list.count; ++n) {
        const Colour &value = values[static_cast<size_t>(list.index[static_cast<size_t>(n)])];
        const float weight = list.weight[static_cast<size_t>(n)];
        for (int c = 0; c < 4; ++c) sum.channel[c] += weight * value.channel[c];
      }
      for (int c = 0; c < 4; ++c) target.channel[c] = sum.channel[c] / list.total;
#endif
    }
  }
  for (const int32_t index : reached) {
    uint8_t *target = field.Pixel(index % field.width, index / field.width);
    const Colour &value = values[static_cast<size_t>(index)];
    for (int c = 0; c < 3; ++c) target[c] = static_cast<uint8_t>(std::lround(value.channel[c]));
  }
}

}  // namespace

void FillFromSurroundings(RgbImage &image, const WorkRectangle &area,
                          const std::vector<uint8_t> &repaint, FillDetail detail,
                          const std::vector<uint8_t> *wanted) {
  if (area.empty()) return;
  const int left = std::max(0, area.x0 - kFillRadius);
  const int top = std::max(0, area.y0 - kFillRadius);
  const int right = std::min(image.width, area.x1 + kFillRadius);
  const int bottom = std::min(image.height, area.y1 + kFillRadius);
  Field field{image, left, top, right - left, bottom - top, {}};
  field.layer.assign(static_cast<size_t>(field.width) * field.height, 0);
  const int areaWidth = area.width();
  std::vector<int32_t> chosen;
  for (int y = area.y0; y < area.y1; ++y) {
    for (int x = area.x0; x < area.x1; ++x) {
      if (repaint[static_cast<size_t>(y - area.y0) * areaWidth + (x - area.x0)] == 0) continue;
      field.layer[field.Index(x - left, y - top)] = kUnreached;
      chosen.push_back((y - top) * field.width + (x - left));
    }
  }
  if (detail == FillDetail::kLayersOnly) {
    if (wanted == nullptr) {
      FillByLayers(field);
      return;
    }
    std::vector<uint8_t> wantedInField(field.layer.size(), 0);
    for (int y = area.y0; y < area.y1; ++y) {
      for (int x = area.x0; x < area.x1; ++x) {
        const size_t at = static_cast<size_t>(y - area.y0) * areaWidth + (x - area.x0);
        if (repaint[at] != 0 && (*wanted)[at] != 0)
          wantedInField[field.Index(x - left, y - top)] = 1;
      }
    }
    FillByLayers(field, &wantedInField);
    return;
  }
  // The lines read only known pixels, so they are all guessed before any
  // pixel changes.
  std::vector<LineGuess> guesses(chosen.size());
  const LineReader lines(field, chosen);
  for (size_t i = 0; i < chosen.size(); ++i) {
    guesses[i] = lines.Guess(chosen[i] % field.width, chosen[i] / field.width);
  }
  FillByLayers(field);
  SmoothReached(field, chosen);
  for (size_t i = 0; i < chosen.size(); ++i) {
    const LineGuess &guess = guesses[i];
    if (guess.trust <= 0) continue;
    uint8_t *target = field.Pixel(chosen[i] % field.width, chosen[i] / field.width);
    for (size_t c = 0; c < 3; ++c) {
      const double mixed = guess.trust * guess.value[c] + (1 - guess.trust) * target[c];
      target[c] = static_cast<uint8_t>(std::clamp(std::lround(mixed), 0L, 255L));
    }
  }
}

}  // namespace pelloran
