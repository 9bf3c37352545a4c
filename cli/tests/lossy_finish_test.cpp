// The lossy stage after the module: marks of natural content dropped, the
// rest repainted from the outside in.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>

#include "cli/host/frame_buffers.h"
#include "cli/restore/lossy_stage.h"
#include "cli/restore/natural_marks.h"
#include "cli/restore/ring_fill.h"
#include "gtest/gtest.h"

namespace pelloran {
namespace {

RgbImage Gradient(int w, int h) {
  RgbImage image(w, h, 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t *pixel = image.row(y) + x * 3;
      pixel[0] = static_cast<uint8_t>(4 * x);
      pixel[1] = static_cast<uint8_t>(3 * y);
      pixel[2] = 90;
    }
  }
  return image;
}

// A hole of `holeW` x `holeH` at (holeX, holeY) in an area that starts at (2, 2).
struct Hole {
  WorkRectangle area{2, 2, 30, 20};
  std::vector<uint8_t> repaint;
  Hole(int holeX, int holeY, int holeW, int holeH) : repaint(static_cast<size_t>(area.area()), 0) {
    for (int y = holeY; y < holeY + holeH; ++y) {
      for (int x = holeX; x < holeX + holeW; ++x) {
        repaint[static_cast<size_t>(y - area.y0) * area.width() + (x - area.x0)] = 1;
      }
    }
  }
  bool Chosen(int x, int y) const {
    return x >= area.x0 && x < area.x1 && y >= area.y0 && y < area.y1 &&
           repaint[static_cast<size_t>(y - area.y0) * area.width() + (x - area.x0)] != 0;
  }
};

TEST(RingFill, RepaintsOnlyChosenPixelsCloseToWhatSurroundsThem) {
  const struct {
    const char *name;
    Hole hole;
    int largestError;  // against the gradient the hole cut out (4 levels a column)
  } cases[] = {
      {"one pixel", Hole(10, 10, 1, 1), 1},
      {"stroke three wide", Hole(8, 5, 3, 12), 4},
      {"block at the area's corner", Hole(2, 2, 4, 4), 6},
      {"band across the whole area", Hole(2, 9, 28, 2), 3},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const RgbImage original = Gradient(34, 24);
    RgbImage image = original;
    // Paint the hole over, as text would be.
    for (int y = 0; y < image.height; ++y) {
      for (int x = 0; x < image.width; ++x) {
        if (c.hole.Chosen(x, y)) std::fill(image.row(y) + x * 3, image.row(y) + x * 3 + 3, 255);
      }
    }
    FillFromSurroundings(image, c.hole.area, c.hole.repaint);
    for (int y = 0; y < image.height; ++y) {
      for (int x = 0; x < image.width; ++x) {
        for (int channel = 0; channel < 3; ++channel) {
          const int want = original.row(y)[x * 3 + channel];
          const int got = image.row(y)[x * 3 + channel];
          if (c.hole.Chosen(x, y)) {
            ASSERT_LE(std::abs(got - want), c.largestError) << x << "," << y;
          } else {
            ASSERT_EQ(got, want) << x << "," << y;
          }
        }
      }
    }
  }
}

TEST(RingFill, FlatColourStaysExactAndAlphaIsKept) {
  RgbImage image(16, 16, 4);
  for (size_t index = 0; index < image.samples.size(); ++index) {
    image.samples[index] = index % 4 == 3 ? static_cast<uint8_t>(index) : 77;
  }
  const RgbImage original = image;
  Hole hole(4, 4, 6, 3);
  hole.area = WorkRectangle{2, 2, 14, 14};
  hole.repaint.assign(static_cast<size_t>(hole.area.area()), 0);
  for (int y = 4; y < 7; ++y) {
    for (int x = 4; x < 10; ++x) {
      hole.repaint[static_cast<size_t>(y - 2) * 12 + (x - 2)] = 1;
      std::fill(image.row(y) + x * 4, image.row(y) + x * 4 + 3, 0);
    }
  }
  FillFromSurroundings(image, hole.area, hole.repaint);
  EXPECT_EQ(image.samples, original.samples);
}

// The fill worked out the plain way, every value computed where it is used:
// the command's fill must give the same bytes.
namespace reference {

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
  std::vector<int32_t> chosen;
  for (int y = area.y0; y < area.y1; ++y) {
    for (int x = area.x0; x < area.x1; ++x) {
      if (repaint[static_cast<size_t>(y - area.y0) * areaWidth + (x - area.x0)] == 0) continue;
      field.layer[field.Index(x - left, y - top)] = kUnreached;
      chosen.push_back((y - top) * field.width + (x - left));
    }
  }
  // The lines read only known pixels, so they are all guessed before any
  // pixel changes.
  std::vector<LineGuess> guesses(chosen.size());
  for (size_t i = 0; i < chosen.size(); ++i) {
    guesses[i] = GuessAlongLines(field, chosen[i] % field.width, chosen[i] / field.width);
  }
  SmoothReached(field, FillByLayers(field));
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

}  // namespace reference

// Random pictures (RGB and RGBA, areas touching the picture's edges) with
// random strokes chosen, the kind of hole the fill gets from text.
TEST(RingFill, MatchesThePlainWayOnRandomPictures) {
  std::mt19937 random(11);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const int channels = round % 3 == 0 ? 4 : 3;
    RgbImage image(std::uniform_int_distribution<int>(8, 48)(random),
                   std::uniform_int_distribution<int>(8, 40)(random), channels);
    // Smooth ramps with noise and a few stripes, so that lines have ends
    // that agree and ends that do not.
    const int stripe = std::uniform_int_distribution<int>(2, 6)(random);
    std::uniform_int_distribution<int> noise(-12, 12);
    for (int y = 0; y < image.height; ++y) {
      for (int x = 0; x < image.width; ++x) {
        uint8_t *pixel = image.row(y) + x * channels;
        const int base = ((x + y) / stripe) % 2 == 0 ? 60 : 180;
        for (int c = 0; c < channels; ++c) {
          pixel[c] = static_cast<uint8_t>(std::clamp(base + 3 * c * x + noise(random), 0, 255));
        }
      }
    }
    const int x0 = std::uniform_int_distribution<int>(0, 3)(random);
    const int y0 = std::uniform_int_distribution<int>(0, 3)(random);
    const WorkRectangle area{x0, y0, image.width - std::uniform_int_distribution<int>(0, 3)(random),
                             image.height - std::uniform_int_distribution<int>(0, 3)(random)};
    std::vector<uint8_t> repaint(static_cast<size_t>(area.area()), 0);
    const int strokes = std::uniform_int_distribution<int>(1, 12)(random);
    for (int s = 0; s < strokes; ++s) {
      const int w = std::uniform_int_distribution<int>(1, 6)(random);
      const int h = std::uniform_int_distribution<int>(1, 14)(random);
      const bool upright = s % 2 == 0;
      const int sx = std::uniform_int_distribution<int>(0, area.width() - 1)(random);
      const int sy = std::uniform_int_distribution<int>(0, area.height() - 1)(random);
      for (int y = sy; y < std::min(area.height(), sy + (upright ? h : w)); ++y) {
        for (int x = sx; x < std::min(area.width(), sx + (upright ? w : h)); ++x) {
          repaint[static_cast<size_t>(y) * area.width() + x] = 1;
        }
      }
    }
    RgbImage want = image;
    reference::ReferenceFill(want, area, repaint);
    FillFromSurroundings(image, area, repaint);
    ASSERT_EQ(image.samples, want.samples);
  }
}

}  // namespace
}  // namespace pelloran

namespace pelloran {
namespace {

// Marks drawn as text rows: '#' marked, '.' not.
MarkMap MarksFrom(const std::vector<std::string> &rows) {
  MarkMap marks;
  marks.rect =
      WorkRectangle{1, 1, 1 + static_cast<int>(rows[0].size()), 1 + static_cast<int>(rows.size())};
  for (const std::string &row : rows) {
    for (const char cell : row) {
      marks.marked.push_back(cell == '#' ? 1 : 0);
      marks.count += cell == '#';
    }
  }
  return marks;
}

TEST(NaturalMarks, ClustersTooSmallForALineGo) {
  const std::string line(24, '#');  // two rows of these make a cluster large enough
  const std::string gap(24, '.');
  const struct {
    const char *name;
    std::vector<std::string> before;
    std::vector<std::string> after;
  } cases[] = {
      {"a lone speck goes",
       {"..........", "...##.....", "....#.....", ".........."},
       {"..........", "..........", "..........", ".........."}},
      {"a line stays", {line, line}, {line, line}},
      {"a speck eleven pixels beside a line stays",
       {line + "...........#", line + "............"},
       {line + "...........#", line + "............"}},
      {"a speck twelve pixels beside a line goes",
       {line + "............#", line + "............."},
       {line + ".............", line + "............."}},
      {"a speck one row below a line stays",
       {line, line, gap, "..#" + gap.substr(3)},
       {line, line, gap, "..#" + gap.substr(3)}},
      {"a speck two rows below a line goes",
       {line, line, gap, gap, "..#" + gap.substr(3)},
       {line, line, gap, gap, gap}},
      {"pieces close together make a line",
       {"##....##....##....##....##....##....", "##....##....##....##....##....##....",
        "##....##....##....##....##....##....", "##....##....##....##....##....##...."},
       {"##....##....##....##....##....##....", "##....##....##....##....##....##....",
        "##....##....##....##....##....##....", "##....##....##....##....##....##...."}},
      {"pieces close together but too few go",
       {"##....##....##....##....", "##....##....##....##...."},
       {"........................", "........................"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    MarkMap marks = MarksFrom(c.before);
    DropSmallClusters(marks);
    const MarkMap expected = MarksFrom(c.after);
    EXPECT_EQ(marks.marked, expected.marked);
    EXPECT_EQ(marks.count, expected.count);
  }
}

// Punctuation standing alone on a line of text, farther from its neighbours
// than clusters join (a full-width colon between a name and its message),
// stays when the line goes on at both sides within two line heights.
TEST(NaturalMarks, PunctuationBetweenPartsOfALineStays) {
  const struct {
    const char *name;
    int gapBefore, gapAfter;  // pixels from the colon to the words; 0 after: no second word
    int colonRow;             // the colon's top row; the words fill rows 0 to 7
    bool stays;
  } cases[] = {
      {"between two words 14 pixels off", 14, 14, 3, true},
      {"between two words 16 pixels off", 16, 16, 3, true},
      {"17 pixels from one of them", 16, 17, 3, false},
      {"after the line's end", 14, 0, 3, false},
      {"reaching below the line's rows", 14, 14, 7, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Words 6 columns and 8 rows (48 marks each); the colon two marks, one above the other.
    std::vector<std::string> rows, withoutColon;
    for (int row = 0; row < 9; ++row) {
      const std::string word = row < 8 ? "######" : "......";
      const std::string before = word + std::string(static_cast<size_t>(c.gapBefore), '.');
      const std::string after =
          c.gapAfter > 0 ? std::string(static_cast<size_t>(c.gapAfter), '.') + word : "";
      const bool colon = row == c.colonRow || row == c.colonRow + 1;
      rows.push_back(before + (colon ? "#" : ".") + after);
      withoutColon.push_back(before + "." + after);
    }
    MarkMap marks = MarksFrom(rows);
    DropSmallClusters(marks);
    const MarkMap expected = MarksFrom(c.stays ? rows : withoutColon);
    EXPECT_EQ(marks.marked, expected.marked);
    EXPECT_EQ(marks.count, expected.count);
  }
}

// A picture one pixel larger on every side than the marks of MarksFrom, its
// border repeating the nearest row or column: '.' a bright background, 'o'
// another bright one, 'g' a glyph's colour, 'k' black, 'd' a dark grey as
// codec noise leaves on black, 'm' a dim brown, lit a little above it.
RgbImage PictureFrom(const std::vector<std::string> &rows) {
  const int w = static_cast<int>(rows[0].size()), h = static_cast<int>(rows.size());
  RgbImage picture(w + 2, h + 2, 3);
  for (int y = 0; y < h + 2; ++y) {
    for (int x = 0; x < w + 2; ++x) {
      const char cell = rows[static_cast<size_t>(std::clamp(y - 1, 0, h - 1))]
                            [static_cast<size_t>(std::clamp(x - 1, 0, w - 1))];
      std::array<uint8_t, 3> colour{180, 180, 180};
      if (cell == 'k') colour = {0, 0, 0};
      if (cell == 'd') colour = {14, 14, 14};
      if (cell == 'm') colour = {50, 46, 40};
      if (cell == 'g') colour = {250, 240, 60};
      if (cell == 'o') colour = {230, 120, 40};
      std::copy(colour.begin(), colour.end(), picture.row(y) + x * 3);
    }
  }
  return picture;
}

TEST(NaturalMarks, DarkGlyphsAndDarkEdgesGoAndTextStays) {
  constexpr int kDarkest = 30;
  const struct {
    const char *name;
    std::vector<std::string> picture;
    std::vector<std::string> before;
    std::vector<std::string> after;
  } cases[] = {
      {"a glyph over a bright background stays",
       {"......", "..g...", "..gk..", "..gk..", "...k..", "......"},
       {"......", "..#...", "..##..", "..##..", "...#..", "......"},
       {"......", "..#...", "..##..", "..##..", "...#..", "......"}},
      {"a glyph over black stays",
       {"kkkkkk", "kkgkkk", "kkgkkk", "kkgkkk", "kkkkkk", "kkkkkk"},
       {"......", "..#...", "..##..", "..##..", "...#..", "......"},
       {"......", "..#...", "..##..", "..##..", "...#..", "......"}},
      {"the edge of a band below a picture goes",
       {"oooooo", "oooooo", "oooooo", "kkkkkk", "kkkkkk", "kkkkkk"},
       {"......", "####..", "#####.", ".#####", "......", "......"},
       {"......", "......", "......", "......", "......", "......"}},
      {"a dim glyph over a dark area goes",
       {"dddddd", "ddmddd", "ddmkdd", "ddmkdd", "dddkdd", "dddddd"},
       {"......", "..#...", "..##..", "..##..", "...#..", "......"},
       {"......", "......", "......", "......", "......", "......"}},
      {"a glyph as dark as its shadow goes, with the shadow",
       {"kkkkkk", "kkdkkk", "kkkkkk", "kkkkkk", "kkkkkk", "kkkkkk"},
       {"......", "..#...", "...#..", "......", "......", "......"},
       {"......", "......", "......", "......", "......", "......"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const RgbImage picture = PictureFrom(c.picture);
    MarkMap marks = MarksFrom(c.before);
    DropDarkGlyphs(picture, kDarkest, marks);
    DropDarkEdges(picture, kDarkest, marks);
    const MarkMap expected = MarksFrom(c.after);
    EXPECT_EQ(marks.marked, expected.marked);
    EXPECT_EQ(marks.count, expected.count);
  }
}

// Two pixels from the marks the codec's chroma still bleeds while the
// brightness is the background's: the colour is repainted, the brightness
// kept, and nothing farther changes.
TEST(LossyFinish, ColourIsRepaintedOnePixelBeyondTheRing) {
  constexpr int kW = 80, kH = 24, kRow = 10;
  const std::array<uint8_t, 3> orange{200, 120, 60};
  const std::array<uint8_t, 3> tint{120, 140, 160};  // about orange's brightness, bluish
  RgbImage image(kW, kH, 3);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) std::copy(orange.begin(), orange.end(), image.row(y) + x * 3);
  }
  for (int x = 10; x < 60; ++x) {
    std::fill_n(image.row(kRow) + x * 3, 3, uint8_t{255});  // a line of bright glyph pixels
    std::copy(tint.begin(), tint.end(), image.row(kRow + 2) + x * 3);
  }
  std::copy(tint.begin(), tint.end(), image.row(kRow + 2) + 70 * 3);  // far from every mark
  // A dark pixel among the orange is an edge of the picture, not a halo.
  constexpr int kDarkX = 30;
  std::fill_n(image.row(kRow - 2) + kDarkX * 3, 3, uint8_t{0});
  const RgbImage before = image;

  const WorkRectangle rect{1, 1, kW - 1, kH - 1};
  const LossyStage stage(BorderedGeometry(kW, kH), rect, kDefaultTolerance);
  MarkMap marks;
  marks.rect = rect;
  marks.marked.assign(static_cast<size_t>(rect.area()), 0);
  for (int x = 10; x < 60; ++x)
    marks.marked[static_cast<size_t>(kRow - 1) * rect.width() + x - 1] = 1;
  marks.count = 50;
  stage.Finish(image, marks);

  const auto luma = [](const uint8_t *pixel) {
    return (77 * pixel[0] + 150 * pixel[1] + 29 * pixel[2]) >> 8;
  };
  for (int x = 10; x < 60; ++x) {
    SCOPED_TRACE(x);
    const uint8_t *pixel = image.row(kRow + 2) + x * 3;
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(pixel[c], orange[static_cast<size_t>(c)], 6) << "channel " << c;
    EXPECT_NEAR(luma(pixel), luma(before.row(kRow + 2) + x * 3), 2);
  }
  EXPECT_TRUE(std::equal(image.row(kRow - 2) + kDarkX * 3, image.row(kRow - 2) + kDarkX * 3 + 3,
                         before.row(kRow - 2) + kDarkX * 3));
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      if (y >= kRow - 2 && y <= kRow + 2 && x >= 8 && x < 62) continue;
      EXPECT_TRUE(std::equal(image.row(y) + x * 3, image.row(y) + x * 3 + 3, before.row(y) + x * 3))
          << "(" << x << ", " << y << ") changed";
    }
  }
}

}  // namespace
}  // namespace pelloran
