#include "cli/restore/ring_fill.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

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
// twice), so that one noisy pixel neither decides nor paints the line.
std::array<double, 3> EndValue(const Field &field, int x, int y) {
  std::array<double, 3> sum{};
  double total = 0;
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) {
      if (!field.Known(x + dx, y + dy)) continue;
      const double weight = dx == 0 && dy == 0 ? 2.0 : (dx == 0 || dy == 0 ? 1.0 : 0.5);
      const uint8_t *pixel = field.Pixel(x + dx, y + dy);
      for (int c = 0; c < 3; ++c) sum[static_cast<size_t>(c)] += weight * pixel[c];
      total += weight;
    }
  }
  for (double &value : sum) value = std::round(value / total);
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
          const std::array<double, 3> value = EndValue(field, x + dx, y + dy);
          for (size_t c = 0; c < 3; ++c) ends_[end][c] = static_cast<int16_t>(value[c]);
          state_[end] = kEnd;
        }
      }
    }
    for (size_t d = 0; d < kLines.size(); ++d) {
      for (size_t k = 0; k < static_cast<size_t>(kReach); ++k) {
        steps_[d][k] = kLines[d].dy[k] * stride_ + kLines[d].dx[k];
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
      std::array<int, 2> steps{0, 0};
      std::array<size_t, 2> ends{};
      for (size_t side = 0; side < 2; ++side) {
        const int sign = side == 0 ? 1 : -1;
        for (size_t k = 0; k < static_cast<size_t>(kReach); ++k) {
          const size_t at = static_cast<size_t>(here + sign * steps_[d][k]);
          const uint8_t state = state_[at];
          if (state == kOutside) break;
          if (state == kEnd) {
            steps[side] = static_cast<int>(k) + 1;
            ends[side] = at;
            break;
          }
        }
      }
      if (steps[0] == 0 || steps[1] == 0) continue;
      const std::array<int16_t, 3> &a = ends_[ends[0]];
      const std::array<int16_t, 3> &b = ends_[ends[1]];
      int difference = 0;
      for (size_t c = 0; c < 3; ++c) difference += std::abs(a[c] - b[c]);
      if (closestEnds < 0 || difference < closestEnds) closestEnds = difference;
      const double toA = steps[0] * kLines[d].stepLength, toB = steps[1] * kLines[d].stepLength;
      const double inverse = 1 / (toA + toB);
      const double weight = kAgreement[static_cast<size_t>(difference)] * inverse;
      const double shareA = toB * inverse, shareB = toA * inverse;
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
  size_t Padded(int x, int y) const {
    return static_cast<size_t>(y + kReach) * stride_ + static_cast<size_t>(x + kReach);
  }
  static inline const std::array<Line, 8> kLines = Lines();

  int stride_;
  std::vector<uint8_t> state_;
  std::vector<std::array<int16_t, 3>> ends_;
  std::array<std::array<int64_t, kReach>, 8> steps_{};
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
    if (clear) {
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
  // Only the reached pixels and their neighbours are ever read, and they are
  // all set first, so the buffer is kept from call to call and never cleared.
  static thread_local std::vector<float> values;
  if (values.size() < field.layer.size() * 3) values.resize(field.layer.size() * 3);
  for (const int32_t index : reached) {
    const int y = index / field.width, x = index % field.width;
    for (int dy = -1; dy <= 1; ++dy) {
      if (y + dy < 0 || y + dy >= field.height) continue;
      for (int dx = -1; dx <= 1; ++dx) {
        if (x + dx < 0 || x + dx >= field.width) continue;
        const uint8_t *pixel = field.Pixel(x + dx, y + dy);
        float *value = values.data() + field.Index(x + dx, y + dy) * 3;
        for (int c = 0; c < 3; ++c) value[c] = pixel[c];
      }
    }
  }
  // The neighbours and their weights stay the same every sweep.
  struct Neighbours {
    std::array<int32_t, 8> index;
    std::array<float, 8> weight;
    int count = 0;
    float total = 0;
  };
  std::vector<Neighbours> around(reached.size());
  for (size_t i = 0; i < reached.size(); ++i) {
    const int y = reached[i] / field.width, x = reached[i] % field.width;
    Neighbours &list = around[i];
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
      float sum[3] = {0, 0, 0};
      for (int n = 0; n < list.count; ++n) {
        const float *value =
            values.data() + static_cast<size_t>(list.index[static_cast<size_t>(n)]) * 3;
        const float weight = list.weight[static_cast<size_t>(n)];
        sum[0] += weight * value[0];
        sum[1] += weight * value[1];
        sum[2] += weight * value[2];
      }
      float *target = values.data() + static_cast<size_t>(reached[i]) * 3;
      for (int c = 0; c < 3; ++c) target[c] = sum[c] / list.total;
    }
  }
  for (const int32_t index : reached) {
    uint8_t *target = field.Pixel(index % field.width, index / field.width);
    for (int c = 0; c < 3; ++c) {
      target[c] = static_cast<uint8_t>(std::lround(values[static_cast<size_t>(index) * 3 + c]));
    }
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

void AddChannels(const uint8_t *pixel, int channels, int width, int16_t *sums) {
  if (channels == 4) {
    AddChannels<4>(pixel, width, sums);
  } else {
    AddChannels<3>(pixel, width, sums);
  }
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
    FillByLayers(field, wanted);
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
