#include "cli/restore/ring_fill.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <initializer_list>

#include "cli/vector_code.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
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

// std::lround for values from 0 up, without a call: the fraction is taken
// exactly, so halves round up as there.
template <typename Real>
int RoundHalfUp(Real value) {
  const int whole = static_cast<int>(value);
  return whole + (value - static_cast<Real>(whole) >= Real(0.5));
}

// The offsets from -reach to reach that stay inside 0 to size - 1 from `at`,
// so that loops over a window need no check at each pixel.
struct Span {
  int from, to;
};
Span Around(int at, int reach, int size) {
  return {std::max(-reach, -at), std::min(reach, size - 1 - at)};
}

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
  const Span rows = Around(y, 1, field.height), columns = Around(x, 1, field.width);
  for (int dy = rows.from; dy <= rows.to; ++dy) {
    for (int dx = columns.from; dx <= columns.to; ++dx) {
      if (field.layer[field.Index(x + dx, y + dy)] != 0) continue;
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

// A line end's colour, a lane a channel and the fourth zero.
struct EndColour {
  alignas(16) int32_t channel[4];
};

// Follows the lines through the chosen pixels on a copy of the field's
// layout bordered by kReach pixels, so that no step needs a bounds check,
// with the value of every line end worked out once: the ends are known
// pixels next to the hole, each shared by many lines.
class LineReader {
 public:
  explicit LineReader(const Field &field)
      : width_(field.width),
        stride_(field.width + 2 * kReach),
        // Rows of sixteen steps read up to fifteen pixels past the last one.
        state_(static_cast<size_t>(stride_) * (field.height + 2 * kReach) + kRowLanes, kOutside) {
    static thread_local std::vector<EndColour> ends;
    // Only the ends are ever read, and each is set below before it is.
    if (ends.size() < state_.size()) ends.resize(state_.size());
    ends_ = ends.data();
    for (int y = 0; y < field.height; ++y) {
      const uint16_t *layerRow = field.layer.data() + field.Index(0, y);
      uint8_t *stateRow = state_.data() + Padded(0, y);
      int x = 0;
#ifdef __SSE2__
      // Known is 1 and a hole 0: a layer of 0 gives 1.
      const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1);
      for (; x + 8 <= field.width; x += 8) {
        const __m128i layers = _mm_loadu_si128(reinterpret_cast<const __m128i *>(layerRow + x));
        const __m128i isKnown = _mm_and_si128(_mm_cmpeq_epi16(layers, zero), one);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(stateRow + x),
                         _mm_packus_epi16(isKnown, zero));
      }
#endif
      for (; x < field.width; ++x) stateRow[x] = layerRow[x] == 0 ? kKnown : kHole;
    }
    // The ends: known pixels with a hole among their eight neighbours. The
    // border is outside, never a hole; ends found in a row are set only
    // after it, and are not holes either.
    std::vector<uint8_t> isEnd(static_cast<size_t>(field.width));
    static_assert(kHole == 0 && kKnown == 1, "a hole is 0 and a known pixel 1");
    for (int y = 0; y < field.height; ++y) {
      const uint8_t *above = state_.data() + Padded(0, y - 1);
      const uint8_t *row = state_.data() + Padded(0, y);
      const uint8_t *below = state_.data() + Padded(0, y + 1);
      int x = 0;
#ifdef __SSE2__
      // Sixteen at a time; rows are read up to one pixel past each side,
      // which the border holds.
      const __m128i hole = _mm_set1_epi8(static_cast<char>(kHole));
      const __m128i known = _mm_set1_epi8(static_cast<char>(kKnown));
      const auto holeAt = [hole](const uint8_t *at) {
        return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(at)), hole);
      };
      for (; x + kRowLanes <= field.width; x += kRowLanes) {
        const __m128i holeAround =
            _mm_or_si128(_mm_or_si128(_mm_or_si128(holeAt(above + x - 1), holeAt(above + x)),
                                      _mm_or_si128(holeAt(above + x + 1), holeAt(row + x - 1))),
                         _mm_or_si128(_mm_or_si128(holeAt(row + x + 1), holeAt(below + x - 1)),
                                      _mm_or_si128(holeAt(below + x), holeAt(below + x + 1))));
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + x));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(isEnd.data() + x),
                         _mm_and_si128(_mm_cmpeq_epi8(here, known), holeAround));
      }
#endif
      for (; x < field.width; ++x) {
        const bool holeAround = (above[x - 1] == kHole) | (above[x] == kHole) |
                                (above[x + 1] == kHole) | (row[x - 1] == kHole) |
                                (row[x + 1] == kHole) | (below[x - 1] == kHole) |
                                (below[x] == kHole) | (below[x + 1] == kHole);
        isEnd[static_cast<size_t>(x)] = (row[x] == kKnown) & holeAround;
      }
      for (int x = 0; x < field.width; ++x) {
        if (isEnd[static_cast<size_t>(x)] == 0) continue;
        const size_t end = Padded(x, y);
        const std::array<int, 3> value = EndValue(field, x, y);
        ends_[end] = EndColour{{value[0], value[1], value[2], 0}};
        state_[end] = kEnd;
      }
    }
    for (size_t d = 0; d < kLines.size(); ++d) {
      for (size_t k = 0; k < static_cast<size_t>(kReach); ++k) {
        const int64_t step = kLines[d].dy[k] * stride_ + kLines[d].dx[k];
        steps_[2 * d][k] = step;
        steps_[2 * d + 1][k] = -step;
      }
    }
  }

  // The guesses for the chosen pixels (raster order), in their order. The
  // steps to each line's ends are worked out for a row of them at once.
  void GuessAll(const std::vector<int32_t> &chosen, std::vector<LineGuess> &guesses) const {
    guesses.resize(chosen.size());
    std::vector<uint8_t> rowSteps(kSenses * static_cast<size_t>(width_ + kRowLanes));
    const size_t rowStride = static_cast<size_t>(width_ + kRowLanes);
    for (size_t first = 0; first < chosen.size();) {
      const int y = chosen[first] / width_;
      size_t last = first;
      while (last + 1 < chosen.size() && chosen[last + 1] / width_ == y) ++last;
      const int x0 = chosen[first] % width_, x1 = chosen[last] % width_ + 1;
      StepsAlongRow(y, x0, x1, rowSteps.data(), rowStride);
      for (size_t i = first; i <= last; ++i) {
        const int x = chosen[i] % width_;
        guesses[i] = Guess(x, y, rowSteps.data() + (x - x0), rowStride);
      }
      first = last + 1;
    }
  }

 private:
  // A known pixel next to the hole is where lines end; other known pixels
  // are never reached first.
  static constexpr uint8_t kHole = 0, kKnown = 1, kEnd = 2, kOutside = 3;
  // Each line is followed both ways: forward along steps_[2 d], back along
  // steps_[2 d + 1].
  static constexpr size_t kSenses = 16;
  static constexpr int kRowLanes = 16;

  // Interpolates between the two known ends of each line through the pixel;
  // lines whose ends agree weigh more, so edges and stripes carry across.
  // `steps` holds the steps to the end of each sense, kSenses rows of
  // `rowStride` apart.
  LineGuess Guess(int x, int y, const uint8_t *steps, size_t rowStride) const {
    static const std::array<double, 766> kAgreement = Bells(kEndAgreement);
    static const std::array<double, 766> kTrust = Bells(kLineTrust);
    const int64_t here = static_cast<int64_t>(Padded(x, y));
    LineGuess guess;
#ifdef __SSE2__
    // Red and green in one pair of lanes, blue in the other, each channel
    // worked out as below.
    __m128d sumRedGreen = _mm_setzero_pd(), sumBlue = _mm_setzero_pd();
#else
    std::array<double, 3> sum{};
#endif
    double total = 0;
    int closestEnds = -1;
    for (size_t d = 0; d < kLines.size(); ++d) {
      const int stepsA = steps[2 * d * rowStride];
      if (stepsA == 0) continue;
      const int stepsB = steps[(2 * d + 1) * rowStride];
      if (stepsB == 0) continue;
      const EndColour &a = ends_[here + steps_[2 * d][static_cast<size_t>(stepsA - 1)]];
      const EndColour &b = ends_[here + steps_[2 * d + 1][static_cast<size_t>(stepsB - 1)]];
      const Shares &shares =
          kShares[d][static_cast<size_t>(stepsA - 1)][static_cast<size_t>(stepsB - 1)];
#ifdef __SSE2__
      const __m128i colourA = _mm_load_si128(reinterpret_cast<const __m128i *>(a.channel));
      const __m128i colourB = _mm_load_si128(reinterpret_cast<const __m128i *>(b.channel));
      // The fourth lanes are zero in both.
      const __m128i step = _mm_sub_epi32(colourA, colourB);
      const __m128i sign = _mm_srai_epi32(step, 31);
      const __m128i size = _mm_sub_epi32(_mm_xor_si128(step, sign), sign);
      const __m128i pairs = _mm_add_epi32(size, _mm_shuffle_epi32(size, _MM_SHUFFLE(1, 0, 3, 2)));
      const int difference = _mm_cvtsi128_si32(
          _mm_add_epi32(pairs, _mm_shuffle_epi32(pairs, _MM_SHUFFLE(2, 3, 0, 1))));
#else
      int difference = 0;
      for (size_t c = 0; c < 3; ++c) difference += std::abs(a.channel[c] - b.channel[c]);
#endif
      if (closestEnds < 0 || difference < closestEnds) closestEnds = difference;
      const double weight = kAgreement[static_cast<size_t>(difference)] * shares.inverse;
#ifdef __SSE2__
      const __m128d shareA = _mm_set1_pd(shares.ofA), shareB = _mm_set1_pd(shares.ofB);
      const __m128d weights = _mm_set1_pd(weight);
      const auto mixed = [&](__m128i laneA, __m128i laneB) {
        return _mm_mul_pd(weights, _mm_add_pd(_mm_mul_pd(_mm_cvtepi32_pd(laneA), shareA),
                                              _mm_mul_pd(_mm_cvtepi32_pd(laneB), shareB)));
      };
      sumRedGreen = _mm_add_pd(sumRedGreen, mixed(colourA, colourB));
      sumBlue = _mm_add_pd(sumBlue, mixed(_mm_unpackhi_epi64(colourA, colourA),
                                          _mm_unpackhi_epi64(colourB, colourB)));
#else
      const double shareA = shares.ofA, shareB = shares.ofB;
      for (size_t c = 0; c < 3; ++c) {
        sum[c] += weight * (static_cast<double>(a.channel[c]) * shareA +
                            static_cast<double>(b.channel[c]) * shareB);
      }
#endif
      total += weight;
    }
    if (total <= 0) return guess;
#ifdef __SSE2__
    const __m128d totals = _mm_set1_pd(total);
    alignas(16) double value[4];
    _mm_store_pd(value, _mm_div_pd(sumRedGreen, totals));
    _mm_store_pd(value + 2, _mm_div_pd(sumBlue, totals));
    for (size_t c = 0; c < 3; ++c) guess.value[c] = static_cast<float>(value[c]);
#else
    for (size_t c = 0; c < 3; ++c) guess.value[c] = static_cast<float>(sum[c] / total);
#endif
    guess.trust = static_cast<float>(kLineShare * kTrust[static_cast<size_t>(closestEnds)]);
    return guess;
  }

  // Steps along each sense to the line's end for the pixels x0 to x1
  // (half-open) of row y: the first pixel that is an end or outside, 0 if
  // outside or none within reach. Writes kSenses rows of `rowStride` bytes,
  // pixel x0 first.
  void StepsAlongRow(int y, int x0, int x1, uint8_t *steps, size_t rowStride) const {
    static_assert(kEnd == 2 && kOutside == 3, "ends and the outside are the states from 2 up");
    const int64_t start = static_cast<int64_t>(Padded(x0, y));
    for (size_t sense = 0; sense < kSenses; ++sense) {
      uint8_t *row = steps + sense * rowStride;
#ifdef __SSE2__
      // Sixteen neighbouring pixels read sixteen neighbouring states at each
      // step; a lane keeps the first stop it meets.
      const __m128i one = _mm_set1_epi8(1), end = _mm_set1_epi8(static_cast<char>(kEnd));
      for (int x = x0; x < x1; x += kRowLanes) {
        const uint8_t *here = state_.data() + start + (x - x0);
        __m128i found = _mm_setzero_si128(), stopped = _mm_setzero_si128();
        for (size_t k = 0; k < static_cast<size_t>(kReach); ++k) {
          const __m128i state =
              _mm_loadu_si128(reinterpret_cast<const __m128i *>(here + steps_[sense][k]));
          const __m128i stop = _mm_cmpgt_epi8(state, one);
          const __m128i endsHere = _mm_andnot_si128(stopped, _mm_cmpeq_epi8(state, end));
          found =
              _mm_or_si128(found, _mm_and_si128(endsHere, _mm_set1_epi8(static_cast<char>(k + 1))));
          stopped = _mm_or_si128(stopped, stop);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(row + (x - x0)), found);
      }
#else
      for (int x = x0; x < x1; ++x) {
        row[x - x0] = static_cast<uint8_t>(StepsToEnd(start + (x - x0), steps_[sense]));
      }
#endif
    }
  }
  // The plain form of one lane of the above.
  int StepsToEnd(int64_t here, const std::array<int64_t, kReach> &offsets) const {
    for (size_t k = 0; k < static_cast<size_t>(kReach); ++k) {
      const uint8_t state = state_[static_cast<size_t>(here + offsets[k])];
      if (state >= kEnd) return state == kEnd ? static_cast<int>(k) + 1 : 0;
    }
    return 0;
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

  int width_;
  int stride_;
  std::vector<uint8_t> state_;
  EndColour *ends_;
  std::array<std::array<int64_t, kReach>, kSenses> steps_{};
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
#ifdef __SSE2__
    // Rows of eight, the eighth (column 4) left alone.
    if (y >= kMeanRadius && y + kMeanRadius < field.height && x >= kMeanRadius &&
        x + kMeanRadius + 1 < width) {
      const __m128i depths = _mm_set1_epi16(static_cast<int16_t>(depth));
      const __m128i zero = _mm_setzero_si128();
      const __m128i firstSeven = _mm_setr_epi8(1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0);
      for (int dy = -kMeanRadius; dy <= kMeanRadius; ++dy) {
        const size_t start = field.Index(x - kMeanRadius, y + dy);
        const __m128i layers =
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(field.layer.data() + start));
        const __m128i notEarlier = _mm_or_si128(
            _mm_cmpeq_epi16(_mm_subs_epu16(depths, layers), zero), _mm_cmpeq_epi16(layers, zero));
        const __m128i earlier =
            _mm_andnot_si128(_mm_packs_epi16(notEarlier, notEarlier), firstSeven);
        uint8_t *neededRow = needed.data() + start;
        _mm_storel_epi64(
            reinterpret_cast<__m128i *>(neededRow),
            _mm_or_si128(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(neededRow)), earlier));
      }
      continue;
    }
#endif
    const Span rows = Around(y, kMeanRadius, field.height);
    const Span columns = Around(x, kMeanRadius, width);
    for (int dy = rows.from; dy <= rows.to; ++dy) {
      const uint16_t *layerRow = field.layer.data() + field.Index(x, y + dy);
      uint8_t *neededRow = needed.data() + field.Index(x, y + dy);
      for (int dx = columns.from; dx <= columns.to; ++dx) {
        const int neighbourDepth = layerRow[dx];
        if (neighbourDepth > 0 && neighbourDepth < depth) neededRow[dx] = 1;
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

bool HasSsse3() { return VectorCodeInUse() >= VectorCode::kSsse3; }
bool HasAvx2() { return VectorCodeInUse() >= VectorCode::kAvx2; }

// The red, green and blue of eight three-channel pixels as sixteen-bit
// lanes, from the 16 bytes at the first pixel (`low`) and the 16 from byte 8
// (`high`): five pixels from the first, three from the second.
struct Channels {
  __m128i red, green, blue;
};
// Where each sixteen-bit lane takes its byte from, for red, green and blue
// in turn, from `low` and from `high`; -1 leaves the high byte zero.
alignas(16) constexpr int8_t kChannelBytes[3][2][16] = {
    {{0, -1, 3, -1, 6, -1, 9, -1, 12, -1, -1, -1, -1, -1, -1, -1},
     {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 7, -1, 10, -1, 13, -1}},
    {{1, -1, 4, -1, 7, -1, 10, -1, 13, -1, -1, -1, -1, -1, -1, -1},
     {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 8, -1, 11, -1, 14, -1}},
    {{2, -1, 5, -1, 8, -1, 11, -1, 14, -1, -1, -1, -1, -1, -1, -1},
     {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 9, -1, 12, -1, 15, -1}}};
__attribute__((target("ssse3"))) inline __m128i ChannelOf(int channel, __m128i low, __m128i high) {
  const auto mask = [channel](int half) {
    return _mm_load_si128(reinterpret_cast<const __m128i *>(kChannelBytes[channel][half]));
  };
  return _mm_or_si128(_mm_shuffle_epi8(low, mask(0)), _mm_shuffle_epi8(high, mask(1)));
}
__attribute__((target("ssse3"))) inline Channels SplitChannels(__m128i low, __m128i high) {
  return {ChannelOf(0, low, high), ChannelOf(1, low, high), ChannelOf(2, low, high)};
}

// The weighted sums of the window around a pixel of layer `depth` whose
// eight-pixel rows (three channels a pixel) all lie inside the field: `layers`
// and `pixels` point at the window's top-left pixel. Writes the red, green
// and blue sums and the total weight.
// The sums over the window's rows firstRow to endRow (half-open) alone, with
// `layers` and `pixels` at the first of them.
__attribute__((target("ssse3"))) void WindowSumsSsse3Rows(const uint16_t *layers, int layerStride,
                                                          const uint8_t *pixels, int64_t rowBytes,
                                                          int depth, const WindowRows &rows,
                                                          int firstRow, int endRow,
                                                          int32_t sums[4]) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi16(1);
  const __m128i two = _mm_set1_epi16(2);
  const __m128i depths = _mm_set1_epi16(static_cast<int16_t>(depth));
  __m128i red = zero, green = zero, blue = zero, total = zero;
  for (int row = firstRow; row < endRow; ++row) {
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
    const Channels eightPixels = SplitChannels(low, high);
    red = _mm_add_epi32(red, _mm_madd_epi16(eightPixels.red, weight));
    green = _mm_add_epi32(green, _mm_madd_epi16(eightPixels.green, weight));
    blue = _mm_add_epi32(blue, _mm_madd_epi16(eightPixels.blue, weight));
    total = _mm_add_epi32(total, _mm_madd_epi16(weight, one));
    layers += layerStride;
    pixels += rowBytes;
  }
  const __m128i sumsOfPairs =
      _mm_hadd_epi32(_mm_hadd_epi32(red, green), _mm_hadd_epi32(blue, total));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(sums), sumsOfPairs);
}

__attribute__((target("ssse3"))) void WindowSumsSsse3(const uint16_t *layers, int layerStride,
                                                      const uint8_t *pixels, int64_t rowBytes,
                                                      int depth, const WindowRows &rows,
                                                      int32_t sums[4]) {
  WindowSumsSsse3Rows(layers, layerStride, pixels, rowBytes, depth, rows, 0, kWindow, sums);
}

// Two rows of sixteen bytes, each in its own half.
__attribute__((target("avx2"))) inline __m256i TwoRows(const void *first, const void *second) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(static_cast<const __m128i *>(first))),
      _mm_loadu_si128(static_cast<const __m128i *>(second)), 1);
}

// ChannelOf for two rows at once.
__attribute__((target("avx2"))) inline __m256i ChannelOfTwoRows(int channel, __m256i low,
                                                                __m256i high) {
  const __m256i lowMask = _mm256_broadcastsi128_si256(
      _mm_load_si128(reinterpret_cast<const __m128i *>(kChannelBytes[channel][0])));
  const __m256i highMask = _mm256_broadcastsi128_si256(
      _mm_load_si128(reinterpret_cast<const __m128i *>(kChannelBytes[channel][1])));
  return _mm256_or_si256(_mm256_shuffle_epi8(low, lowMask), _mm256_shuffle_epi8(high, highMask));
}

__attribute__((target("avx2"))) inline __m128i HalvesAdded(__m256i value) {
  return _mm_add_epi32(_mm256_castsi256_si128(value), _mm256_extracti128_si256(value, 1));
}

// The same sums two rows at a time, for processors with AVX2.
__attribute__((target("avx2"))) void WindowSumsAvx2(const uint16_t *layers, int layerStride,
                                                    const uint8_t *pixels, int64_t rowBytes,
                                                    int depth, const WindowRows &rows,
                                                    int32_t sums[4]) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i one = _mm256_set1_epi16(1);
  const __m256i two = _mm256_set1_epi16(2);
  const __m256i depths = _mm256_set1_epi16(static_cast<int16_t>(depth));
  __m256i red = zero, green = zero, blue = zero, total = zero;
  int row = 0;
  for (; row + 2 <= kWindow; row += 2) {
    const __m256i layer = TwoRows(layers, layers + layerStride);
    const __m256i gap = _mm256_subs_epu16(depths, layer);
    const __m256i reachesOne = _mm256_cmpeq_epi16(gap, zero);
    const __m256i reachesTwo = _mm256_cmpeq_epi16(_mm256_subs_epu16(gap, one), zero);
    const __m256i reachesThree = _mm256_cmpeq_epi16(_mm256_subs_epu16(gap, two), zero);
    // A row's eight weights lie right after the row before's.
    const __m256i weight = _mm256_add_epi16(
        _mm256_andnot_si256(
            reachesOne, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(rows.gapOne[row]))),
        _mm256_add_epi16(
            _mm256_andnot_si256(reachesTwo, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(
                                                rows.gapTwoStep[row]))),
            _mm256_andnot_si256(reachesThree, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(
                                                  rows.gapThreeStep[row])))));
    const __m256i low = TwoRows(pixels, pixels + rowBytes);
    const __m256i high = TwoRows(pixels + 8, pixels + rowBytes + 8);
    red = _mm256_add_epi32(red, _mm256_madd_epi16(ChannelOfTwoRows(0, low, high), weight));
    green = _mm256_add_epi32(green, _mm256_madd_epi16(ChannelOfTwoRows(1, low, high), weight));
    blue = _mm256_add_epi32(blue, _mm256_madd_epi16(ChannelOfTwoRows(2, low, high), weight));
    total = _mm256_add_epi32(total, _mm256_madd_epi16(weight, one));
    layers += 2 * layerStride;
    pixels += 2 * rowBytes;
  }
  int32_t lastRow[4] = {0, 0, 0, 0};
  if (row < kWindow) {
    WindowSumsSsse3Rows(layers, layerStride, pixels, rowBytes, depth, rows, row, kWindow, lastRow);
  }
  const __m128i sumsOfPairs = _mm_hadd_epi32(_mm_hadd_epi32(HalvesAdded(red), HalvesAdded(green)),
                                             _mm_hadd_epi32(HalvesAdded(blue), HalvesAdded(total)));
  alignas(16) int32_t twoRowSums[4];
  _mm_store_si128(reinterpret_cast<__m128i *>(twoRowSums), sumsOfPairs);
  for (int lane = 0; lane < 4; ++lane) sums[lane] = twoRowSums[lane] + lastRow[lane];
}
#endif

// Sets each hole pixel's layer: its chessboard distance to the nearest known
// pixel, as a search outwards from the known pixels through the hole would
// find it (a shortest way there never passes a known pixel, so it runs
// through the hole). Two sweeps, each taking the nearest of the neighbours
// swept before. Pixels with nothing known in the field stay unreached.
// Returns the reached pixels layer by layer, each layer in raster order.
std::vector<int32_t> AssignLayers(Field &field, const std::vector<int32_t> &chosen) {
  if (chosen.empty()) return {};
  const int width = field.width, height = field.height;
  uint16_t *layer = field.layer.data();
  // One more than the nearest of the given neighbours, kUnreached if none is reached.
  const auto nextLayer = [](std::initializer_list<uint16_t> neighbours) {
    const uint16_t nearest = std::min(neighbours);
    return nearest == kUnreached ? kUnreached : static_cast<uint16_t>(nearest + 1);
  };
  const auto at = [&](int x, int y) {
    return x >= 0 && y >= 0 && x < width && y < height ? layer[field.Index(x, y)] : kUnreached;
  };
  // Inside the field's border the neighbours are read without checks.
  const auto inside = [&](int x, int y) {
    return x > 0 && y > 0 && x + 1 < width && y + 1 < height;
  };
  // Known pixels keep layer 0, so only the holes are swept, in raster order
  // and back.
  for (const int32_t index : chosen) {
    const int y = index / width, x = index % width;
    uint16_t &here = layer[index];
    const uint16_t *above = layer + index - width;
    here = std::min(
        here, inside(x, y)
                  ? nextLayer({layer[index - 1], above[-1], above[0], above[1]})
                  : nextLayer({at(x - 1, y), at(x - 1, y - 1), at(x, y - 1), at(x + 1, y - 1)}));
  }
  uint16_t deepest = 0;
  for (auto back = chosen.rbegin(); back != chosen.rend(); ++back) {
    const int32_t index = *back;
    const int y = index / width, x = index % width;
    uint16_t &here = layer[index];
    const uint16_t *below = layer + index + width;
    here = std::min(
        here, inside(x, y)
                  ? nextLayer({layer[index + 1], below[1], below[0], below[-1]})
                  : nextLayer({at(x + 1, y), at(x + 1, y + 1), at(x, y + 1), at(x - 1, y + 1)}));
    if (here != kUnreached) deepest = std::max(deepest, here);
  }
  // Sorted by layer, keeping raster order within each.
  std::vector<int32_t> starts(static_cast<size_t>(deepest) + 2, 0);
  for (const int32_t index : chosen) {
    const uint16_t depth = layer[static_cast<size_t>(index)];
    if (depth != kUnreached) ++starts[depth + 1u];
  }
  for (size_t depth = 1; depth < starts.size(); ++depth) starts[depth] += starts[depth - 1];
  std::vector<int32_t> order(static_cast<size_t>(starts.back()));
  for (const int32_t index : chosen) {
    const uint16_t depth = layer[static_cast<size_t>(index)];
    if (depth != kUnreached) order[static_cast<size_t>(starts[depth]++)] = index;
  }
  return order;
}

// Layer by layer from the outside, each pixel takes the weighted mean of
// pixels from earlier layers, so the result does not depend on the order
// within a layer. `chosen` lists the field's holes (its unreached pixels)
// in raster order. With `wanted` (one byte per field pixel), only those
// pixels and what they read are worked out.
void FillByLayers(Field &field, const std::vector<int32_t> &chosen,
                  const std::vector<uint8_t> *wanted = nullptr) {
  const int width = field.width, height = field.height;
  std::vector<uint16_t> &layer = field.layer;
  const std::vector<int32_t> order = AssignLayers(field, chosen);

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
  const auto windowSums = HasAvx2() ? WindowSumsAvx2 : WindowSumsSsse3;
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
      windowSums(layer.data() + index - kMeanRadius * width - kMeanRadius, width,
                 field.Pixel(x - kMeanRadius, y - kMeanRadius), rowBytes, depth, kWindowRows, sums);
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
constexpr float kNeighbourWeight[8] = {0.5f, 1.0f, 0.5f, 1.0f, 0.5f, 1.0f, 0.5f, 1.0f};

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
  const int channels = field.image.channels;
  int32_t previous = -2;
  for (const int32_t index : reached) {
    const int y = index / field.width, x = index % field.width;
    const Span rows = Around(y, 1, field.height);
    Span columns = Around(x, 1, field.width);
    // The pixel just before set all but this window's right column.
    if (index == previous + 1 && x > 0) columns.from = columns.to;
    previous = index;
    for (int dy = rows.from; dy <= rows.to; ++dy) {
      const uint8_t *pixel = field.Pixel(x + columns.from, y + dy);
      Colour *value = values.data() + field.Index(x + columns.from, y + dy);
      for (int dx = columns.from; dx <= columns.to; ++dx, pixel += channels, ++value) {
        for (int c = 0; c < 3; ++c) value->channel[c] = pixel[c];
        value->channel[3] = 0;
      }
    }
  }
  // Which neighbours each pixel reads stays the same every sweep: a bit for
  // each of the eight, and their total weight, summed in the same order.
  static const std::array<float, 256> kTotals = [] {
    std::array<float, 256> totals{};
    for (size_t present = 0; present < totals.size(); ++present) {
      for (size_t n = 0; n < 8; ++n) {
        if ((present >> n & 1) != 0) totals[present] += kNeighbourWeight[n];
      }
    }
    return totals;
  }();
  static thread_local std::vector<uint8_t> around;
  if (around.size() < reached.size()) around.resize(reached.size());
  for (size_t i = 0; i < reached.size(); ++i) {
    const int y = reached[i] / field.width, x = reached[i] % field.width;
    const bool clear = x > 0 && y > 0 && x + 1 < field.width && y + 1 < field.height;
    unsigned present = 0;
    for (size_t n = 0; n < 8; ++n) {
      const int dx = kNeighbourX[n], dy = kNeighbourY[n];
      if (!clear && !field.Inside(x + dx, y + dy)) continue;
      present |= static_cast<unsigned>(field.layer[field.Index(x + dx, y + dy)] != kUnreached) << n;
    }
    around[i] = static_cast<uint8_t>(present);
  }
  std::array<int64_t, 8> offsets{};
  for (size_t n = 0; n < 8; ++n)
    offsets[n] = kNeighbourY[n] * int64_t{field.width} + kNeighbourX[n];
  for (int sweep = 0; sweep < kSmoothingSweeps; ++sweep) {
    for (size_t i = 0; i < reached.size(); ++i) {
      const unsigned present = around[i];
      Colour *target = values.data() + reached[i];
#ifdef __SSE2__
      __m128 sum = _mm_setzero_ps();
      // Most pixels read all eight; the same sums without a test each.
      if (present == 0xFF) {
        for (size_t n = 0; n < 8; ++n) {
          sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(kNeighbourWeight[n]),
                                           _mm_load_ps(target[offsets[n]].channel)));
        }
        _mm_store_ps(target->channel, _mm_div_ps(sum, _mm_set1_ps(kTotals[0xFF])));
        continue;
      }
      for (size_t n = 0; n < 8; ++n) {
        if ((present >> n & 1) == 0) continue;
        sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(kNeighbourWeight[n]),
                                         _mm_load_ps(target[offsets[n]].channel)));
      }
      _mm_store_ps(target->channel, _mm_div_ps(sum, _mm_set1_ps(kTotals[present])));
#else
      Colour sum{};
      for (size_t n = 0; n < 8; ++n) {
        if ((present >> n & 1) == 0) continue;
        const Colour &value = target[offsets[n]];
        for (int c = 0; c < 4; ++c) sum.channel[c] += kNeighbourWeight[n] * value.channel[c];
      }
      for (int c = 0; c < 4; ++c) target->channel[c] = sum.channel[c] / kTotals[present];
#endif
    }
  }
  for (const int32_t index : reached) {
    uint8_t *target = field.Pixel(index % field.width, index / field.width);
    const Colour &value = values[static_cast<size_t>(index)];
    for (int c = 0; c < 3; ++c) target[c] = static_cast<uint8_t>(RoundHalfUp(value.channel[c]));
  }
}

// Straight edges across the whole field, as at a letterbox band's or a
// panel's border: between two neighbouring rows (or columns), most pairs of
// known pixels step by kEdgeStep or more one way and hardly any the other
// way (where the picture beside a band is as dark as the band, pairs do not
// step at all). The fill reads nothing across such an edge, so that it
// carries the edge through the hole instead of smearing the two sides into
// each other around it.
constexpr int kEdgeStep = 90;  // summed over the three channels
constexpr int kEdgeEvidence = 16;

// Where the field is cut: the first row (or column) of each part.
struct Cuts {
  std::vector<int> rows, columns;
};

bool IsStraightEdge(int pairs, int up, int down) {
  return pairs >= kEdgeEvidence && 2 * std::max(up, down) >= pairs &&
         20 * std::min(up, down) <= pairs;
}

// Each pixel's channels summed; a constant stride lets the compiler
// vectorize the common case.
template <int kChannels>
void AddChannels(const uint8_t *pixel, int width, int16_t *sums) {
  for (int x = 0; x < width; ++x, pixel += kChannels) {
    sums[x] = static_cast<int16_t>(pixel[0] + pixel[1] + pixel[2]);
  }
}

#ifdef PELLORAN_RING_FILL_SSSE3
// Eight three-channel pixels at a time, as long as sixteen bytes can be read
// from the eighth pixel's first byte; the rest as above.
__attribute__((target("ssse3"))) void AddChannelsSsse3(const uint8_t *pixel, int width,
                                                       int16_t *sums) {
  int x = 0;
  // Pixels x to x + 7 span bytes 3x to 3x + 23; the second load ends at 3x + 23.
  for (; x + 8 <= width; x += 8) {
    const uint8_t *at = pixel + 3 * x;
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at + 8));
    const Channels eightPixels = SplitChannels(low, high);
    _mm_storeu_si128(
        reinterpret_cast<__m128i *>(sums + x),
        _mm_add_epi16(_mm_add_epi16(eightPixels.red, eightPixels.green), eightPixels.blue));
  }
  AddChannels<3>(pixel + 3 * x, width - x, sums + x);
}
#endif

void AddChannels(const uint8_t *pixel, int channels, int width, int16_t *sums) {
  if (channels == 4) {
    AddChannels<4>(pixel, width, sums);
    return;
  }
#ifdef PELLORAN_RING_FILL_SSSE3
  if (HasSsse3()) {
    AddChannelsSsse3(pixel, width, sums);
    return;
  }
#endif
  AddChannels<3>(pixel, width, sums);
}

// Tallies the known pairs across every row and column boundary without
// branches, a row at a time, so that the compiler can vectorize the loops.
Cuts FindStraightEdges(const Field &field) {
  const int width = field.width, height = field.height;
  std::vector<int16_t> brightness(static_cast<size_t>(width)), above(static_cast<size_t>(width));
  // Sixteen bits hold any count, as a field is no taller than a picture.
  std::vector<int16_t> columnPairs(static_cast<size_t>(width)),
      columnUp(static_cast<size_t>(width)), columnDown(static_cast<size_t>(width));
  Cuts cuts{{0}, {0}};
  for (int y = 0; y < height; ++y) {
    AddChannels(field.Pixel(0, y), field.image.channels, width, brightness.data());
    const uint16_t *layer = field.layer.data() + field.Index(0, y);
    for (int x = 1; x < width; ++x) {
      const int16_t known = (layer[x] == 0) & (layer[x - 1] == 0);
      const int16_t step = static_cast<int16_t>(brightness[static_cast<size_t>(x)] -
                                                brightness[static_cast<size_t>(x - 1)]);
      columnPairs[static_cast<size_t>(x)] =
          static_cast<int16_t>(columnPairs[static_cast<size_t>(x)] + known);
      columnUp[static_cast<size_t>(x)] =
          static_cast<int16_t>(columnUp[static_cast<size_t>(x)] + (known & (step >= kEdgeStep)));
      columnDown[static_cast<size_t>(x)] =
          static_cast<int16_t>(columnDown[static_cast<size_t>(x)] + (known & (step <= -kEdgeStep)));
    }
    if (y > 0) {
      const uint16_t *layerAbove = layer - width;
      int16_t pairs = 0, up = 0, down = 0;
      for (int x = 0; x < width; ++x) {
        const int16_t known = (layer[x] == 0) & (layerAbove[x] == 0);
        const int16_t step = static_cast<int16_t>(brightness[static_cast<size_t>(x)] -
                                                  above[static_cast<size_t>(x)]);
        pairs = static_cast<int16_t>(pairs + known);
        up = static_cast<int16_t>(up + (known & (step >= kEdgeStep)));
        down = static_cast<int16_t>(down + (known & (step <= -kEdgeStep)));
      }
      if (IsStraightEdge(pairs, up, down)) cuts.rows.push_back(y);
    }
    brightness.swap(above);
  }
  for (int x = 1; x < width; ++x) {
    const size_t at = static_cast<size_t>(x);
    if (IsStraightEdge(columnPairs[at], columnUp[at], columnDown[at])) cuts.columns.push_back(x);
  }
  return cuts;
}

// The pixels of a field in columns x0 to x1 and rows y0 to y1 (half-open),
// as a field of their own, with its chosen pixels in raster order and, when
// only some are wanted, which.
struct Part {
  Field field;
  std::vector<int32_t> chosen;
  std::vector<uint8_t> wanted;
};

Part CutOut(const Field &field, const std::vector<int32_t> &chosen,
            const std::vector<uint8_t> *wanted, int x0, int y0, int x1, int y1) {
  Part part{Field{field.image, field.left + x0, field.top + y0, x1 - x0, y1 - y0, {}}, {}, {}};
  for (const int32_t index : chosen) {
    const int y = index / field.width, x = index % field.width;
    if (x < x0 || x >= x1 || y < y0 || y >= y1) continue;
    part.chosen.push_back((y - y0) * part.field.width + (x - x0));
  }
  if (part.chosen.empty()) return part;
  part.field.layer.reserve(static_cast<size_t>(part.field.width) * part.field.height);
  for (int y = y0; y < y1; ++y) {
    const auto row = field.layer.begin() + static_cast<int64_t>(field.Index(x0, y));
    part.field.layer.insert(part.field.layer.end(), row, row + (x1 - x0));
    if (wanted != nullptr) {
      const auto wantedRow = wanted->begin() + static_cast<int64_t>(field.Index(x0, y));
      part.wanted.insert(part.wanted.end(), wantedRow, wantedRow + (x1 - x0));
    }
  }
  return part;
}

// Whether every chosen pixel of the part connects to a known one of it: a
// hole that a cut leaves with nothing known is filled without the cuts.
bool EveryHoleReachesKnown(const Part &part) {
  const Field &field = part.field;
  std::vector<uint8_t> reached(field.layer.size(), 0);
  std::vector<int32_t> pending;
  for (const int32_t index : part.chosen) {
    const int y = index / field.width, x = index % field.width;
    bool touchesKnown = false;
    for (int dy = -1; dy <= 1 && !touchesKnown; ++dy) {
      for (int dx = -1; dx <= 1 && !touchesKnown; ++dx) touchesKnown = field.Known(x + dx, y + dy);
    }
    if (!touchesKnown) continue;
    reached[static_cast<size_t>(index)] = 1;
    pending.push_back(index);
  }
  size_t count = pending.size();
  while (!pending.empty()) {
    const int32_t index = pending.back();
    pending.pop_back();
    const int y = index / field.width, x = index % field.width;
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) {
        if (!field.Inside(x + dx, y + dy)) continue;
        const size_t neighbour = field.Index(x + dx, y + dy);
        if (field.layer[neighbour] == 0 || reached[neighbour] != 0) continue;
        reached[neighbour] = 1;
        pending.push_back(static_cast<int32_t>(neighbour));
        ++count;
      }
    }
  }
  return count == part.chosen.size();
}

// The fill proper, on one field; `chosen` lists its holes in raster order.
void FillField(Field &field, const std::vector<int32_t> &chosen, FillDetail detail,
               const std::vector<uint8_t> *wanted) {
  if (detail == FillDetail::kLayersOnly) {
    FillByLayers(field, chosen, wanted);
    return;
  }
  // The lines read only known pixels, so they are all guessed before any
  // pixel changes.
  std::vector<LineGuess> guesses;
  LineReader(field).GuessAll(chosen, guesses);
  FillByLayers(field, chosen);
  SmoothReached(field, chosen);
  for (size_t i = 0; i < chosen.size(); ++i) {
    const LineGuess &guess = guesses[i];
    if (guess.trust <= 0) continue;
    uint8_t *target = field.Pixel(chosen[i] % field.width, chosen[i] / field.width);
    for (size_t c = 0; c < 3; ++c) {
      const double mixed = guess.trust * guess.value[c] + (1 - guess.trust) * target[c];
      target[c] = static_cast<uint8_t>(std::clamp(RoundHalfUp(mixed), 0, 255));
    }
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
    // The area's row in `repaint`, and where its pixel x sits in the field.
    const uint8_t *chosenRow = repaint.data() + static_cast<size_t>(y - area.y0) * areaWidth;
    const int32_t inField = (y - top) * field.width - left;
    for (int x = area.x0; x < area.x1; ++x) {
      if (chosenRow[x - area.x0] == 0) continue;
      field.layer[static_cast<size_t>(inField + x)] = kUnreached;
      chosen.push_back(inField + x);
    }
  }
  if (chosen.empty()) return;
  std::vector<uint8_t> wantedInField;
  if (detail == FillDetail::kLayersOnly && wanted != nullptr) {
    wantedInField.assign(field.layer.size(), 0);
    for (const int32_t index : chosen) {
      const int y = index / field.width + top, x = index % field.width + left;
      wantedInField[static_cast<size_t>(index)] =
          (*wanted)[static_cast<size_t>(y - area.y0) * areaWidth + (x - area.x0)] != 0;
    }
  }
  const std::vector<uint8_t> *wantedOrNone = wantedInField.empty() ? nullptr : &wantedInField;
  Cuts cuts = FindStraightEdges(field);
  cuts.rows.push_back(field.height);
  cuts.columns.push_back(field.width);
  std::vector<Part> parts;
  bool whole = cuts.rows.size() == 2 && cuts.columns.size() == 2;
  for (size_t row = 0; !whole && row + 1 < cuts.rows.size(); ++row) {
    for (size_t column = 0; !whole && column + 1 < cuts.columns.size(); ++column) {
      Part part = CutOut(field, chosen, wantedOrNone, cuts.columns[column], cuts.rows[row],
                         cuts.columns[column + 1], cuts.rows[row + 1]);
      if (part.chosen.empty()) continue;
      whole = !EveryHoleReachesKnown(part);
      parts.push_back(std::move(part));
    }
  }
  if (whole) {
    FillField(field, chosen, detail, wantedOrNone);
    return;
  }
  for (Part &part : parts) {
    FillField(part.field, part.chosen, detail, wantedOrNone != nullptr ? &part.wanted : nullptr);
  }
}

}  // namespace pelloran
