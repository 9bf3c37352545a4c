// The fill worked out the plain way, every value computed where it is used:
// the command's fill must give the same bytes.
#include "cli/tests/ring_fill_reference.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

namespace pelloran::reference {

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
LineGuess GuessAlongLines(const Field &field, int x, int y) {
  static const std::array<Line, 8> kLines = Lines();
  LineGuess guess;
  std::array<double, 3> sum{};
  double total = 0;
  double closestEnds = -1;
  for (const Line &line : kLines) {
    std::array<int, 2> steps{0, 0};
    std::array<std::array<int, 2>, 2> ends{};
    for (int side = 0; side < 2; ++side) {
      const int sign = side == 0 ? 1 : -1;
      for (int k = 0; k < kReach; ++k) {
        const int qx = x + sign * line.dx[static_cast<size_t>(k)];
        const int qy = y + sign * line.dy[static_cast<size_t>(k)];
        if (!field.Inside(qx, qy)) break;
        if (field.Known(qx, qy)) {
          steps[static_cast<size_t>(side)] = k + 1;
          ends[static_cast<size_t>(side)] = {qx, qy};
          break;
        }
      }
    }
    if (steps[0] == 0 || steps[1] == 0) continue;
    const std::array<double, 3> a = EndValue(field, ends[0][0], ends[0][1]);
    const std::array<double, 3> b = EndValue(field, ends[1][0], ends[1][1]);
    double difference = 0;
    for (size_t c = 0; c < 3; ++c) difference += std::abs(a[c] - b[c]);
    if (closestEnds < 0 || difference < closestEnds) closestEnds = difference;
    const double toA = steps[0] * line.stepLength, toB = steps[1] * line.stepLength;
    const double inverse = 1 / (toA + toB);
    const double weight =
        std::exp(-difference * difference / (2 * kEndAgreement * kEndAgreement)) * inverse;
    for (size_t c = 0; c < 3; ++c)
      sum[c] += weight * (a[c] * (toB * inverse) + b[c] * (toA * inverse));
    total += weight;
  }
  if (total <= 0) return guess;
  for (size_t c = 0; c < 3; ++c) guess.value[c] = static_cast<float>(sum[c] / total);
  guess.trust = static_cast<float>(
      kLineShare * std::exp(-closestEnds * closestEnds / (2 * kLineTrust * kLineTrust)));
  return guess;
}

// Layer by layer from the outside, each pixel takes the weighted mean of
// pixels from earlier layers, so the result does not depend on the order
// within a layer. Returns the reached pixels in that order.
std::vector<int32_t> FillByLayers(Field &field) {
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
  for (const int32_t index : order) {
    const int y = index / width, x = index % width;
    const int depth = layer[static_cast<size_t>(index)];
    int32_t sum[3] = {0, 0, 0};
    int32_t total = 0;
    for (int dy = -kMeanRadius; dy <= kMeanRadius; ++dy) {
      for (int dx = -kMeanRadius; dx <= kMeanRadius; ++dx) {
        const int nx = x + dx, ny = y + dy;
        if (!field.Inside(nx, ny)) continue;
        const int neighbourDepth = layer[field.Index(nx, ny)];
        if (neighbourDepth >= depth) continue;
        const int32_t weight =
            kDistanceWeights[static_cast<size_t>((dy + kMeanRadius) * kWindow + dx + kMeanRadius)] /
            (depth - neighbourDepth);
        const uint8_t *sample = field.Pixel(nx, ny);
        sum[0] += weight * sample[0];
        sum[1] += weight * sample[1];
        sum[2] += weight * sample[2];
        total += weight;
      }
    }
    if (total == 0) continue;
    uint8_t *target = field.Pixel(x, y);
    for (int c = 0; c < 3; ++c)
      target[c] = static_cast<uint8_t>((2 * sum[c] + total) / (2 * total));
  }
  return order;
}

// The eight neighbours, diagonal ones at half weight, in the order they are
// summed: the one to the left last, as its new value is the last one ready.
constexpr int kNeighbourX[8] = {-1, 0, 1, 1, -1, 0, 1, -1};
constexpr int kNeighbourY[8] = {1, 1, 1, 0, -1, -1, -1, 0};

// Relaxes the reached pixels towards the mean of their eight neighbours (the
// diagonal ones at half weight): the layered fill leaves steps between its
// layers, and a smooth surface through the known edge errs less on texture.
// Sweeps in raster order, each pixel using its neighbours' newest values.
void SmoothReached(Field &field, std::vector<int32_t> reached) {
  std::sort(reached.begin(), reached.end());
  std::vector<float> values(field.layer.size() * 3);
  for (int y = 0; y < field.height; ++y) {
    for (int x = 0; x < field.width; ++x) {
      const uint8_t *pixel = field.Pixel(x, y);
      for (int c = 0; c < 3; ++c) values[field.Index(x, y) * 3 + c] = pixel[c];
    }
  }
  for (int sweep = 0; sweep < kSmoothingSweeps; ++sweep) {
    for (const int32_t index : reached) {
      const int y = index / field.width, x = index % field.width;
      float sum[3] = {0, 0, 0};
      float total = 0;
      for (int n = 0; n < 8; ++n) {
        const int dx = kNeighbourX[n], dy = kNeighbourY[n];
        if (!field.Inside(x + dx, y + dy)) continue;
        const size_t neighbour = field.Index(x + dx, y + dy);
        if (field.layer[neighbour] == kUnreached) continue;
        const float weight = dx == 0 || dy == 0 ? 1.0f : 0.5f;
        for (int c = 0; c < 3; ++c) sum[c] += weight * values[neighbour * 3 + c];
        total += weight;
      }
      for (int c = 0; c < 3; ++c) values[static_cast<size_t>(index) * 3 + c] = sum[c] / total;
    }
  }
  for (const int32_t index : reached) {
    uint8_t *target = field.Pixel(index % field.width, index / field.width);
    for (int c = 0; c < 3; ++c) {
      target[c] = static_cast<uint8_t>(std::lround(values[static_cast<size_t>(index) * 3 + c]));
    }
  }
}

// Straight edges across the whole field: between two neighbouring rows (or
// columns), at least 16 pairs of known pixels, at least half of them stepping
// by 90 or more (summed over the channels) one way and at most one in twenty
// the other way. Nothing is read across them.
bool StraightEdgeBefore(const Field &field, int b, bool betweenRows) {
  int pairs = 0, up = 0, down = 0;
  const int length = betweenRows ? field.width : field.height;
  for (int i = 0; i < length; ++i) {
    const int x = betweenRows ? i : b, y = betweenRows ? b : i;
    const int beforeX = betweenRows ? x : x - 1, beforeY = betweenRows ? y - 1 : y;
    if (!field.Known(beforeX, beforeY) || !field.Known(x, y)) continue;
    int step = 0;
    for (int c = 0; c < 3; ++c) step += field.Pixel(x, y)[c] - field.Pixel(beforeX, beforeY)[c];
    ++pairs;
    if (step >= 90) ++up;
    if (step <= -90) ++down;
  }
  return pairs >= 16 && 2 * std::max(up, down) >= pairs && 20 * std::min(up, down) <= pairs;
}

// Lines, layers, smoothing and the mix, on one field whose holes are marked
// kUnreached. Returns whether every hole pixel was reached.
bool FillField(Field &field) {
  std::vector<int32_t> chosen;
  for (int y = 0; y < field.height; ++y) {
    for (int x = 0; x < field.width; ++x) {
      if (field.layer[field.Index(x, y)] == kUnreached) chosen.push_back(y * field.width + x);
    }
  }
  // The lines read only known pixels, so they are all guessed before any
  // pixel changes.
  std::vector<LineGuess> guesses(chosen.size());
  for (size_t i = 0; i < chosen.size(); ++i) {
    guesses[i] = GuessAlongLines(field, chosen[i] % field.width, chosen[i] / field.width);
  }
  const std::vector<int32_t> reached = FillByLayers(field);
  SmoothReached(field, reached);
  for (size_t i = 0; i < chosen.size(); ++i) {
    const LineGuess &guess = guesses[i];
    if (guess.trust <= 0) continue;
    uint8_t *target = field.Pixel(chosen[i] % field.width, chosen[i] / field.width);
    for (size_t c = 0; c < 3; ++c) {
      const double mixed = guess.trust * guess.value[c] + (1 - guess.trust) * target[c];
      target[c] = static_cast<uint8_t>(std::clamp(std::lround(mixed), 0L, 255L));
    }
  }
  return reached.size() == chosen.size();
}

}  // namespace

void ReferenceFill(RgbImage &image, const WorkRectangle &area,
                   const std::vector<uint8_t> &repaint) {
  if (area.empty()) return;
  const int left = std::max(0, area.x0 - kFillRadius);
  const int top = std::max(0, area.y0 - kFillRadius);
  const int right = std::min(image.width, area.x1 + kFillRadius);
  const int bottom = std::min(image.height, area.y1 + kFillRadius);
  Field field{image, left, top, right - left, bottom - top, {}};
  field.layer.assign(static_cast<size_t>(field.width) * field.height, 0);
  const int areaWidth = area.width();
  for (int y = area.y0; y < area.y1; ++y) {
    for (int x = area.x0; x < area.x1; ++x) {
      if (repaint[static_cast<size_t>(y - area.y0) * areaWidth + (x - area.x0)] == 0) continue;
      field.layer[field.Index(x - left, y - top)] = kUnreached;
    }
  }
  std::vector<int> rows{0}, columns{0};
  for (int y = 1; y < field.height; ++y) {
    if (StraightEdgeBefore(field, y, true)) rows.push_back(y);
  }
  for (int x = 1; x < field.width; ++x) {
    if (StraightEdgeBefore(field, x, false)) columns.push_back(x);
  }
  rows.push_back(field.height);
  columns.push_back(field.width);
  // Each part between the edges is filled on its own; if a hole in one of
  // them connects to nothing known there, the field is filled as one.
  const RgbImage before = image;
  bool everyHoleReached = true;
  for (size_t row = 0; row + 1 < rows.size(); ++row) {
    for (size_t column = 0; column + 1 < columns.size(); ++column) {
      const int x0 = columns[column], x1 = columns[column + 1];
      const int y0 = rows[row], y1 = rows[row + 1];
      Field part{image, left + x0, top + y0, x1 - x0, y1 - y0, {}};
      for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) part.layer.push_back(field.layer[field.Index(x, y)]);
      }
      everyHoleReached = FillField(part) && everyHoleReached;
    }
  }
  if (everyHoleReached) return;
  image.samples = before.samples;
  FillField(field);
}

}  // namespace pelloran::reference
