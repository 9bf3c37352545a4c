#include "cli/temporal/temporal_stage.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>
#include <utility>

#include "cli/restore/ring_fill.h"

namespace pelloran {

namespace {

// A codec's halo around a mark reaches this far (one ring of luma, one more of
// 4:2:0 chroma, one of block ringing): pixels farther away are bare.
constexpr int kHaloReach = 1;
// Motion and agreement are measured farther out, where no trace of the text's
// ringing is left.
constexpr int kClearReach = 4;
// Bits of a frame's `bare` bytes.
constexpr uint8_t kBare = 1;
constexpr uint8_t kClear = 2;
// Beyond the reach of 4:2:0 chroma bleed (three pixels or more from the
// marks): observations from there come first, and a pixel repainted in colour
// only takes from a still source nothing nearer its text, or it would bring the
// same bleed back.
constexpr uint8_t kApart = 4;
// Observations of a scene point combined at most; codec noise averages out
// while the nearest frames in time still dominate.
constexpr int kMostObservations = 4;
// Threads that gather a frame's observations, each over a band of the
// rectangle.
constexpr int kWorkers = 3;
// Observations of one scene point further than this from the others'
// brightness are not of the background.
constexpr int kOutlierLevels = 24;
// Parts of the rectangle judged on their own: whether a source agrees with the
// target is measured on the tile and this many pixels around it.
constexpr int kTile = 16;
constexpr int kTileApron = 8;
// Fewest bare pixels (sampled) that make a tile's agreement count.
constexpr int kFewestAgreeing = 12;
// Mean absolute brightness difference, in levels, that codec noise and a
// sub-pixel shift leave between two frames of one scene.
constexpr double kAgreeLevels = 6.0;
// Below this mean difference at no shift the background is taken as still.
constexpr double kStillLevels = 2.0;
// A shot changes where the best shift still leaves this much difference, and
// more than kCutRatio times what the shot's frames usually leave.
constexpr double kCutLevels = 6.0;
constexpr double kCutRatio = 3.0;
// The motion search: a coarse search on 4 x 4 blocks, refined to the pixel,
// each sampling every second pixel of every second row.
constexpr int kCoarse = 4;
constexpr int kRefineReach = 3;
constexpr int kSampleStep = 2;

int Luma(const uint8_t *pixel) { return (77 * pixel[0] + 150 * pixel[1] + 29 * pixel[2]) >> 8; }

// `mask` (w x h) grown by `reach` pixels each way, as a square.
std::vector<uint8_t> Grow(const std::vector<uint8_t> &mask, int w, int h, int reach) {
  std::vector<uint8_t> across(mask.size(), 0);
  for (int y = 0; y < h; ++y) {
    const uint8_t *from = mask.data() + static_cast<size_t>(y) * w;
    uint8_t *to = across.data() + static_cast<size_t>(y) * w;
    int lastSet = std::numeric_limits<int>::min() / 2;
    for (int x = 0; x < w + reach; ++x) {
      if (x < w && from[x] != 0) lastSet = x;
      if (x - reach >= 0 && x - lastSet <= 2 * reach) to[x - reach] = 1;
    }
  }
  std::vector<uint8_t> grown(mask.size(), 0);
  for (int x = 0; x < w; ++x) {
    int lastSet = std::numeric_limits<int>::min() / 2;
    for (int y = 0; y < h + reach; ++y) {
      if (y < h && across[static_cast<size_t>(y) * w + x] != 0) lastSet = y;
      if (y - reach >= 0 && y - lastSet <= 2 * reach)
        grown[static_cast<size_t>(y - reach) * w + x] = 1;
    }
  }
  return grown;
}

// Brightness and bareness of a frame's area, or of its 4 x 4 blocks.
struct Plane {
  int w = 0, h = 0;
  std::vector<uint8_t> luma;
  std::vector<uint8_t> bare;
};

Plane Coarsen(const Plane &fine) {
  Plane coarse;
  coarse.w = fine.w / kCoarse;
  coarse.h = fine.h / kCoarse;
  coarse.luma.assign(static_cast<size_t>(coarse.w) * coarse.h, 0);
  coarse.bare.assign(coarse.luma.size(), 0);
  for (int y = 0; y < coarse.h; ++y) {
    for (int x = 0; x < coarse.w; ++x) {
      int sum = 0;
      bool bare = true;
      for (int dy = 0; dy < kCoarse; ++dy) {
        const size_t at = static_cast<size_t>(y * kCoarse + dy) * fine.w + x * kCoarse;
        for (int dx = 0; dx < kCoarse; ++dx) {
          sum += fine.luma[at + dx];
          bare = bare && (fine.bare[at + dx] & kClear) != 0;
        }
      }
      coarse.luma[static_cast<size_t>(y) * coarse.w + x] =
          static_cast<uint8_t>(sum / (kCoarse * kCoarse));
      coarse.bare[static_cast<size_t>(y) * coarse.w + x] = bare ? kBare | kClear : 0;
    }
  }
  return coarse;
}

struct Cost {
  double mean = std::numeric_limits<double>::infinity();
  int64_t count = 0;
};

// How far `later` at p lies from `earlier` at p + (dx, dy), over pixels bare
// in both, sampling every `step`-th pixel.
Cost ShiftCost(const Plane &earlier, const Plane &later, int dx, int dy, int step) {
  const int x0 = std::max(0, -dx), x1 = std::min(later.w, earlier.w - dx);
  const int y0 = std::max(0, -dy), y1 = std::min(later.h, earlier.h - dy);
  int64_t sum = 0, count = 0;
  for (int y = y0; y < y1; y += step) {
    const uint8_t *laterLuma = later.luma.data() + static_cast<size_t>(y) * later.w;
    const uint8_t *laterBare = later.bare.data() + static_cast<size_t>(y) * later.w;
    const size_t from = static_cast<size_t>(y + dy) * earlier.w + dx;
    const uint8_t *earlierLuma = earlier.luma.data() + from;
    const uint8_t *earlierBare = earlier.bare.data() + from;
    for (int x = x0; x < x1; x += step) {
      const int both = (laterBare[x] & earlierBare[x] & kClear) >> 1;
      sum += both * std::abs(laterLuma[x] - earlierLuma[x]);
      count += both;
    }
  }
  Cost cost;
  cost.count = count;
  if (count > 0) cost.mean = static_cast<double>(sum) / static_cast<double>(count);
  return cost;
}

// The shift of the background from `earlier` to `later`: later(p) shows what
// earlier(p + shift) showed. `residual` is the difference it leaves; infinite
// when too little of the two frames is bare to tell.
struct Motion {
  double dx = 0, dy = 0;
  double residual = std::numeric_limits<double>::infinity();
};

// A parabola through three costs: where its lowest point lies, within half a
// step of the middle one.
double Vertex(double before, double middle, double after) {
  const double curvature = before - 2 * middle + after;
  if (!(curvature > 0) || !std::isfinite(curvature)) return 0;
  return std::clamp((before - after) / (2 * curvature), -0.5, 0.5);
}

Motion MeasureMotion(const Plane &earlier, const Plane &later, const Plane &earlierCoarse,
                     const Plane &laterCoarse) {
  int64_t bareSamples = 0;
  for (int y = 0; y < later.h; y += kSampleStep) {
    for (int x = 0; x < later.w; x += kSampleStep) {
      bareSamples += (later.bare[static_cast<size_t>(y) * later.w + x] & kClear) >> 1;
    }
  }
  // A shift is judged on at least a quarter of what is bare in the frame.
  const int64_t fewest = std::max<int64_t>(16, bareSamples / 4);
  Motion motion;
  const Cost still = ShiftCost(earlier, later, 0, 0, kSampleStep);
  if (still.count >= fewest && still.mean <= kStillLevels) {
    motion.residual = still.mean;
    return motion;
  }
  const int coarseReach = kLargestStep / kCoarse;
  const int64_t coarseFewest =
      std::max<int64_t>(8, fewest * kSampleStep * kSampleStep / (kCoarse * kCoarse) / 2);
  Cost best;
  int bestX = 0, bestY = 0;
  for (int dy = -coarseReach; dy <= coarseReach; ++dy) {
    for (int dx = -coarseReach; dx <= coarseReach; ++dx) {
      const Cost cost = ShiftCost(earlierCoarse, laterCoarse, dx, dy, 1);
      if (cost.count >= coarseFewest && cost.mean < best.mean) {
        best = cost;
        bestX = dx;
        bestY = dy;
      }
    }
  }
  // The refinement also tries no shift, which a coarse search can miss on
  // fine texture.
  std::array<std::pair<int, int>, 2> centres = {std::make_pair(bestX * kCoarse, bestY * kCoarse),
                                                std::make_pair(0, 0)};
  best = Cost{};
  int fineX = 0, fineY = 0;
  const auto costAt = [&](int dx, int dy) {
    const Cost cost = ShiftCost(earlier, later, dx, dy, kSampleStep);
    return cost.count >= fewest ? cost.mean : std::numeric_limits<double>::infinity();
  };
  for (const auto &[centreX, centreY] : centres) {
    for (int dy = centreY - kRefineReach; dy <= centreY + kRefineReach; ++dy) {
      for (int dx = centreX - kRefineReach; dx <= centreX + kRefineReach; ++dx) {
        if (std::abs(dx) > kLargestStep || std::abs(dy) > kLargestStep) continue;
        const double mean = costAt(dx, dy);
        if (mean < best.mean) {
          best.mean = mean;
          fineX = dx;
          fineY = dy;
        }
      }
    }
    if (centreX == 0 && centreY == 0) break;
  }
  if (!std::isfinite(best.mean)) return motion;
  motion.residual = best.mean;
  motion.dx = fineX + Vertex(costAt(fineX - 1, fineY), best.mean, costAt(fineX + 1, fineY));
  motion.dy = fineY + Vertex(costAt(fineX, fineY - 1), best.mean, costAt(fineX, fineY + 1));
  return motion;
}

// The shift from `earlier` to `later` near (predictedX, predictedY): the best
// whole-pixel shift within one of it, and the sub-pixel vertex there.
Motion RefineMotion(const Plane &earlier, const Plane &later, double predictedX,
                    double predictedY) {
  const int centreX = static_cast<int>(std::lround(predictedX));
  const int centreY = static_cast<int>(std::lround(predictedY));
  const auto costAt = [&](int dx, int dy) {
    const Cost cost = ShiftCost(earlier, later, dx, dy, kSampleStep);
    return cost.count >= 16 ? cost.mean : std::numeric_limits<double>::infinity();
  };
  Motion motion;
  int bestX = centreX, bestY = centreY;
  for (int dy = centreY - 1; dy <= centreY + 1; ++dy) {
    for (int dx = centreX - 1; dx <= centreX + 1; ++dx) {
      const double mean = costAt(dx, dy);
      if (mean < motion.residual) {
        motion.residual = mean;
        bestX = dx;
        bestY = dy;
      }
    }
  }
  if (!std::isfinite(motion.residual)) return motion;
  motion.dx = bestX + Vertex(costAt(bestX - 1, bestY), motion.residual, costAt(bestX + 1, bestY));
  motion.dy = bestY + Vertex(costAt(bestX, bestY - 1), motion.residual, costAt(bestX, bestY + 1));
  return motion;
}

// Where a source frame's pixels lie relative to the target's: target p shows
// the scene point that the source shows at p + (dx, dy), read bilinearly.
struct Offset {
  int dx = 0, dy = 0;
  int fx = 0, fy = 0;  // fractions in 1/256
};

Offset MakeOffset(double dx, double dy) {
  Offset offset;
  const auto split = [](double value, int &whole, int &fraction) {
    whole = static_cast<int>(std::floor(value));
    fraction = static_cast<int>(std::lround((value - whole) * 256));
    // Closer than 1/10 pixel to a whole one, the source is read unblurred:
    // the shift's error is about that.
    if (fraction < 26) fraction = 0;
    if (fraction > 230) {
      fraction = 0;
      ++whole;
    }
  };
  split(dx, offset.dx, offset.fx);
  split(dy, offset.dy, offset.fy);
  return offset;
}

}  // namespace

struct TemporalStage::Frame {
  int index = 0;
  bool returned = true;
  int segment = 0;
  double offsetX = 0, offsetY = 0;  // where the area's top-left pixel lies in the shot
  RgbImage decoded;
  Plane fine;
  Plane coarse;
  // Until the frame is finished: the per-frame stage's result over the
  // rectangle (outside it the area is as decoded) and what it repainted (2:
  // wholly, 1: in colour only); once finished, the result over the rectangle.
  RgbImage spatial;
  std::vector<uint8_t> repaint;
  // Once finished, for the next frame: which pixels of the rectangle no other
  // frame showed.
  std::vector<uint8_t> hidden;
};

struct TemporalStage::Anchor {
  Plane plane;
  int segment = 0;
  double offsetX = 0, offsetY = 0;
};

namespace {

using Frame = TemporalStage::Frame;

using Colour = std::array<uint8_t, 3>;

// The observations of one scene point combined: where they disagree by more
// than codec noise (a frame whose marks missed some of its text shows the
// text there), those far from the others' middle brightness are left out;
// of two that disagree, the one closer to `fallback` counts.
Colour Combine(const Colour *observations, int count, const uint8_t *fallback) {
  std::array<int, kMostObservations> luma{};
  for (int i = 0; i < count; ++i) luma[static_cast<size_t>(i)] = Luma(observations[i].data());
  // The middle brightness: the one with as many below it as above it.
  int middle = luma[0];
  for (int i = 0; i < count; ++i) {
    int below = 0, above = 0;
    for (int j = 0; j < count; ++j) {
      below += luma[static_cast<size_t>(j)] < luma[static_cast<size_t>(i)];
      above += luma[static_cast<size_t>(j)] > luma[static_cast<size_t>(i)];
    }
    if (below <= count / 2 && above <= (count - 1) / 2) middle = luma[static_cast<size_t>(i)];
  }
  if (count == 2 && std::abs(luma[0] - luma[1]) > kOutlierLevels) {
    const int own = Luma(fallback);
    middle = std::abs(luma[0] - own) <= std::abs(luma[1] - own) ? luma[0] : luma[1];
  }
  std::array<int, 3> sum{0, 0, 0};
  int kept = 0;
  for (int i = 0; i < count; ++i) {
    if (std::abs(luma[static_cast<size_t>(i)] - middle) > kOutlierLevels) continue;
    for (size_t c = 0; c < 3; ++c) sum[c] += observations[i][c];
    ++kept;
  }
  Colour colour;
  for (size_t c = 0; c < 3; ++c) colour[c] = static_cast<uint8_t>((sum[c] + kept / 2) / kept);
  return colour;
}

// Reads a source bilinearly at target pixel (x, y) shifted by `offset`, where
// every pixel read is bare; false where one is not or lies outside.
class Reader {
 public:
  Reader(const Frame &source, const Offset &offset) : source_(source), offset_(offset) {
    weights_ = {(256 - offset.fx) * (256 - offset.fy), offset.fx * (256 - offset.fy),
                (256 - offset.fx) * offset.fy, offset.fx * offset.fy};
    spanX_ = offset.fx > 0 ? 1 : 0;
    spanY_ = offset.fy > 0 ? 1 : 0;
  }

  bool Inside(int x, int y) const {
    const int sx = x + offset_.dx, sy = y + offset_.dy;
    return sx >= 0 && sy >= 0 && sx + spanX_ < source_.fine.w && sy + spanY_ < source_.fine.h;
  }

  // Whether every pixel read has the bit `which` (kBare or kClear).
  bool Bare(int x, int y, uint8_t which = kBare) const {
    if (!Inside(x, y)) return false;
    const int w = source_.fine.w;
    const size_t at = static_cast<size_t>(y + offset_.dy) * w + (x + offset_.dx);
    const uint8_t *bare = source_.fine.bare.data();
    return (bare[at] & bare[at + spanX_] & bare[at + spanY_ * w] & bare[at + spanY_ * w + spanX_] &
            which) != 0;
  }

  // Brightness in 1/256 levels.
  int Luma(int x, int y) const {
    const int w = source_.fine.w;
    const size_t at = static_cast<size_t>(y + offset_.dy) * w + (x + offset_.dx);
    const uint8_t *luma = source_.fine.luma.data();
    return (weights_[0] * luma[at] + weights_[1] * luma[at + spanX_] +
            weights_[2] * luma[at + spanY_ * w] + weights_[3] * luma[at + spanY_ * w + spanX_]) >>
           8;
  }

  // The colour, rounded to whole levels.
  Colour ColourAt(int x, int y) const {
    std::array<int32_t, 3> sum{0, 0, 0};
    AddColour(x, y, sum);
    Colour colour;
    for (size_t c = 0; c < 3; ++c) colour[c] = static_cast<uint8_t>((sum[c] + 32768) >> 16);
    return colour;
  }

  // Adds the colour, in 1/65536 levels, to `sum`.
  void AddColour(int x, int y, std::array<int32_t, 3> &sum) const {
    const RgbImage &image = source_.decoded;
    const int channels = image.channels;
    const uint8_t *top = image.row(y + offset_.dy) + static_cast<size_t>(x + offset_.dx) * channels;
    const uint8_t *bottom =
        image.row(y + offset_.dy + spanY_) + static_cast<size_t>(x + offset_.dx) * channels;
    const int right = spanX_ * channels;
    for (int c = 0; c < 3; ++c) {
      sum[static_cast<size_t>(c)] += weights_[0] * top[c] + weights_[1] * top[c + right] +
                                     weights_[2] * bottom[c] + weights_[3] * bottom[c + right];
    }
  }

 private:
  const Frame &source_;
  Offset offset_;
  std::array<int, 4> weights_{};
  int spanX_ = 0, spanY_ = 0;
};

// Whether `source`, shifted, agrees with the target's own bare pixels around
// each tile of the rectangle. Measured only when first asked.
class Agreement {
 public:
  Agreement(const Frame &target, const Reader &source, const WorkRectangle &rect)
      : target_(target), source_(source), rect_(rect) {
    tilesX_ = (rect.width() + kTile - 1) / kTile;
    tilesY_ = (rect.height() + kTile - 1) / kTile;
    state_.assign(static_cast<size_t>(tilesX_) * tilesY_, kUnknown);
  }

  bool Trusted(int x, int y) {
    const int tile = ((y - rect_.y0) / kTile) * tilesX_ + (x - rect_.x0) / kTile;
    int8_t &state = state_[static_cast<size_t>(tile)];
    if (state == kUnknown) state = Measure(tile) ? kYes : kNo;
    return state == kYes;
  }

 private:
  static constexpr int8_t kUnknown = -1, kNo = 0, kYes = 1;

  // Where text covers most of the tile in one frame or the other, the
  // agreement is judged on a wider neighbourhood.
  bool Measure(int tile) {
    const int tileX = rect_.x0 + (tile % tilesX_) * kTile;
    const int tileY = rect_.y0 + (tile / tilesX_) * kTile;
    for (int apron = kTileApron; apron <= 4 * kTile; apron = apron * 2 + kTile) {
      const WorkRectangle around{std::max(0, tileX - apron), std::max(0, tileY - apron),
                                 std::min(target_.fine.w, tileX + kTile + apron),
                                 std::min(target_.fine.h, tileY + kTile + apron)};
      const int step = apron > kTileApron ? 2 * kSampleStep : kSampleStep;
      int64_t sum = 0, count = 0;
      MeasureOver(around, step, sum, count);
      if (count >= kFewestAgreeing) {
        return static_cast<double>(sum) / 256.0 <= kAgreeLevels * static_cast<double>(count);
      }
    }
    return false;
  }

  void MeasureOver(const WorkRectangle &around, int step, int64_t &sum, int64_t &count) const {
    const int w = target_.fine.w;
    for (int y = around.y0; y < around.y1; y += step) {
      for (int x = around.x0 + (y / step) % step; x < around.x1; x += step) {
        const size_t at = static_cast<size_t>(y) * w + x;
        if ((target_.fine.bare[at] & kClear) == 0 || !source_.Bare(x, y, kClear)) continue;
        sum += std::abs(target_.fine.luma[at] * 256 - source_.Luma(x, y));
        ++count;
      }
    }
  }

  const Frame &target_;
  const Reader &source_;
  WorkRectangle rect_;
  int tilesX_ = 0, tilesY_ = 0;
  std::vector<int8_t> state_;
};

// Fills the chosen pixels from their surroundings part by part, each part
// around the chosen pixels of one square of the rectangle, so the work follows
// the few pixels left rather than the whole rectangle.
constexpr int kRefillPart = 64;

void RefillInParts(RgbImage &image, const WorkRectangle &rect, const std::vector<uint8_t> &refill) {
  const int rectW = rect.width(), rectH = rect.height();
  for (int partY = 0; partY < rectH; partY += kRefillPart) {
    for (int partX = 0; partX < rectW; partX += kRefillPart) {
      const int endX = std::min(rectW, partX + kRefillPart);
      const int endY = std::min(rectH, partY + kRefillPart);
      WorkRectangle box{endX, endY, partX, partY};  // in the rectangle's coordinates
      for (int y = partY; y < endY; ++y) {
        for (int x = partX; x < endX; ++x) {
          if (refill[static_cast<size_t>(y) * rectW + x] == 0) continue;
          box = WorkRectangle{std::min(box.x0, x), std::min(box.y0, y), std::max(box.x1, x + 1),
                              std::max(box.y1, y + 1)};
        }
      }
      if (box.empty()) continue;
      std::vector<uint8_t> chosen(static_cast<size_t>(box.area()));
      for (int y = box.y0; y < box.y1; ++y) {
        std::copy_n(refill.data() + static_cast<size_t>(y) * rectW + box.x0, box.width(),
                    chosen.data() + static_cast<size_t>(y - box.y0) * box.width());
      }
      FillFromSurroundings(
          image,
          WorkRectangle{rect.x0 + box.x0, rect.y0 + box.y0, rect.x0 + box.x1, rect.y0 + box.y1},
          chosen);
    }
  }
}

RgbImage Crop(const RgbImage &image, const WorkRectangle &part) {
  RgbImage copy(part.width(), part.height(), image.channels);
  for (int y = 0; y < part.height(); ++y) {
    const uint8_t *from = image.row(part.y0 + y) + static_cast<size_t>(part.x0) * image.channels;
    std::copy_n(from, copy.rowBytes(), copy.row(y));
  }
  return copy;
}

void Paste(const RgbImage &copy, const WorkRectangle &part, RgbImage &image) {
  for (int y = 0; y < part.height(); ++y) {
    std::copy_n(copy.row(y), copy.rowBytes(),
                image.row(part.y0 + y) + static_cast<size_t>(part.x0) * image.channels);
  }
}

}  // namespace

WorkRectangle TemporalArea(const WorkRectangle &rect, int pictureW, int pictureH) {
  if (rect.empty()) return rect;
  return WorkRectangle{std::max(0, rect.x0 - kMotionMargin), std::max(0, rect.y0 - kMotionMargin),
                       std::min(pictureW, rect.x1 + kMotionMargin),
                       std::min(pictureH, rect.y1 + kMotionMargin)};
}

int WindowFrames(double seconds, double framesPerSecond) {
  if (!(seconds > 0) || !(framesPerSecond > 0)) return 0;
  return static_cast<int>(
      std::min<double>(kMaxWindowFrames, std::lround(seconds * framesPerSecond)));
}

TemporalStage::TemporalStage(const WorkRectangle &area, const WorkRectangle &rect, int window)
    : area_(area),
      rect_{rect.x0 - area.x0, rect.y0 - area.y0, rect.x1 - area.x0, rect.y1 - area.y0},
      window_(std::clamp(window, 0, kMaxWindowFrames)),
      typical_(kCutLevels / kCutRatio) {}

TemporalStage::~TemporalStage() = default;

int64_t TemporalStage::bytesHeld() const {
  int64_t bytes = 0;
  const auto add = [&bytes](const Frame &frame) {
    bytes += static_cast<int64_t>(frame.decoded.samples.size() + frame.spatial.samples.size() +
                                  frame.fine.luma.size() + frame.fine.bare.size() +
                                  frame.coarse.luma.size() + frame.coarse.bare.size() +
                                  frame.repaint.size() + frame.hidden.size());
  };
  for (const auto &frame : frames_) add(*frame);
  if (previous_) add(*previous_);
  return bytes;
}

void TemporalStage::Push(int index, RgbImage decoded, RgbImage spatial, const MarkMap &marks,
                         bool returned, std::vector<TemporalFrame> &finished) {
  if (window_ == 0 || rect_.empty()) {
    if (returned) {
      ++totals_.frames;
      finished.push_back(TemporalFrame{index, std::move(spatial)});
    }
    return;
  }
  auto frame = std::make_unique<Frame>();
  frame->index = index;
  frame->returned = returned;
  const int w = area_.width(), h = area_.height();
  const int rectW = rect_.width();
  frame->repaint.assign(static_cast<size_t>(rect_.area()), 0);
  std::vector<uint8_t> marked(static_cast<size_t>(w) * h, 0);
  if (marks.marked.size() == frame->repaint.size()) {
    for (int y = 0; y < rect_.height(); ++y) {
      std::copy_n(marks.marked.data() + static_cast<size_t>(y) * rectW, rectW,
                  marked.data() + static_cast<size_t>(rect_.y0 + y) * w + rect_.x0);
    }
  }
  // What the per-frame stage repainted: marks grown by one wholly, by two in colour.
  const std::vector<uint8_t> wholly = Grow(marked, w, h, 1);
  const std::vector<uint8_t> coloured = Grow(marked, w, h, 2);
  const std::vector<uint8_t> haloed = Grow(marked, w, h, kHaloReach);
  const std::vector<uint8_t> ringing = Grow(marked, w, h, kClearReach);
  for (int y = 0; y < rect_.height(); ++y) {
    for (int x = 0; x < rectW; ++x) {
      const size_t at = static_cast<size_t>(rect_.y0 + y) * w + rect_.x0 + x;
      frame->repaint[static_cast<size_t>(y) * rectW + x] =
          static_cast<uint8_t>(wholly[at] + coloured[at]);
    }
  }
  frame->fine.w = w;
  frame->fine.h = h;
  frame->fine.luma.resize(static_cast<size_t>(w) * h);
  frame->fine.bare.resize(frame->fine.luma.size());
  for (int y = 0; y < h; ++y) {
    const uint8_t *pixel = decoded.row(y);
    for (int x = 0; x < w; ++x, pixel += decoded.channels) {
      const size_t at = static_cast<size_t>(y) * w + x;
      frame->fine.luma[at] = static_cast<uint8_t>(Luma(pixel));
      frame->fine.bare[at] =
          static_cast<uint8_t>((haloed[at] == 0 ? kBare : 0) | (coloured[at] == 0 ? kApart : 0) |
                               (ringing[at] == 0 ? kClear : 0));
    }
  }
  frame->coarse = Coarsen(frame->fine);
  frame->decoded = std::move(decoded);
  frame->spatial = Crop(spatial, rect_);

  if (!frames_.empty()) {
    const Frame &last = *frames_.back();
    const Motion motion = MeasureMotion(last.fine, frame->fine, last.coarse, frame->coarse);
    // What the shot's frames usually leave after their shift, updated slowly.
    static constexpr double kTypicalWeight = 0.1;
    const bool cut = !std::isfinite(motion.residual) ||
                     (motion.residual > kCutLevels && motion.residual > kCutRatio * typical_);
    if (cut) {
      ++segment_;
      ++totals_.cuts;
      offsetX_ = offsetY_ = 0;
      typical_ = kCutLevels / kCutRatio;
    } else {
      offsetX_ += motion.dx;
      offsetY_ += motion.dy;
      typical_ += kTypicalWeight * (motion.residual - typical_);
      // Shifts added up from frame to frame drift by their sub-pixel errors;
      // measured against one anchor frame they stay within one such error.
      const double fromAnchorX = offsetX_ - anchor_->offsetX;
      const double fromAnchorY = offsetY_ - anchor_->offsetY;
      if (std::abs(fromAnchorX) <= kLargestStep && std::abs(fromAnchorY) <= kLargestStep) {
        const Motion refined = RefineMotion(anchor_->plane, frame->fine, fromAnchorX, fromAnchorY);
        if (refined.residual <= motion.residual * kCutRatio + 1) {
          offsetX_ = anchor_->offsetX + refined.dx;
          offsetY_ = anchor_->offsetY + refined.dy;
        }
      }
    }
  }
  const bool newAnchor = !anchor_ || anchor_->segment != segment_ ||
                         std::abs(offsetX_ - anchor_->offsetX) > kLargestStep / 2 ||
                         std::abs(offsetY_ - anchor_->offsetY) > kLargestStep / 2;
  if (newAnchor) {
    if (!anchor_) anchor_ = std::make_unique<Anchor>();
    anchor_->plane = frame->fine;
    anchor_->segment = segment_;
    anchor_->offsetX = offsetX_;
    anchor_->offsetY = offsetY_;
  }
  frame->segment = segment_;
  frame->offsetX = offsetX_;
  frame->offsetY = offsetY_;
  frames_.push_back(std::move(frame));
  while (frames_.size() - next_ > static_cast<size_t>(window_)) FinishNext(finished);
  DropOldSources();
}

void TemporalStage::Flush(std::vector<TemporalFrame> &finished) {
  // Frames after the last one that comes back are sources only: finishing
  // them would give nothing.
  size_t end = frames_.size();
  while (end > next_ && !frames_[end - 1]->returned) --end;
  while (next_ < end) FinishNext(finished);
  frames_.clear();
  next_ = 0;
  previous_.reset();
}

void TemporalStage::DropOldSources() {
  while (next_ > static_cast<size_t>(window_)) {
    frames_.pop_front();
    --next_;
  }
}

void TemporalStage::FinishNext(std::vector<TemporalFrame> &finished) {
  Frame &target = *frames_[next_];
  const int rectW = rect_.width(), rectH = rect_.height();
  const size_t rectPixels = static_cast<size_t>(rect_.area());
  int64_t repainted = 0;
  for (uint8_t value : target.repaint) repainted += value != 0;

  std::vector<Colour> observations;
  std::vector<uint8_t> observed(rectPixels, 0);
  int64_t fromOthers = 0;
  if (repainted > 0) {
    observations.resize(rectPixels * kMostObservations);
    // Sources nearest in time first, the later of two equally near first.
    std::vector<size_t> order;
    for (size_t step = 1; step <= static_cast<size_t>(window_); ++step) {
      if (next_ + step < frames_.size()) order.push_back(next_ + step);
      if (step <= next_) order.push_back(next_ - step);
    }
    // Observations beyond the chroma bleed of their frame's text first; those
    // just outside the ring only for pixels that got none of the former.
    // Bands of whole tile rows go to threads of their own: every pixel and
    // every tile's agreement belongs to one band.
    const auto observe = [&](int bandY0, int bandY1) {
      for (int pass = 0; pass < 2; ++pass) {
        // The pixels still wanting observations, dropped as they get enough.
        std::vector<int32_t> wanting;
        for (size_t at = static_cast<size_t>(bandY0) * rectW;
             at < static_cast<size_t>(bandY1) * rectW; ++at) {
          if (target.repaint[at] != 0 && observed[at] == 0) {
            wanting.push_back(static_cast<int32_t>(at));
          }
        }
        for (size_t sourceAt : order) {
          if (wanting.empty()) break;
          const Frame &source = *frames_[sourceAt];
          if (source.segment != target.segment) continue;
          const Offset offset =
              MakeOffset(target.offsetX - source.offsetX, target.offsetY - source.offsetY);
          const Reader reader(source, offset);
          Agreement agreement(target, reader, rect_);
          // Where the scene stands still, a pixel's own bleed sits at the same
          // place in the source; where it moved, the ring reads another place.
          const bool moved = offset.dx != 0 || offset.dy != 0 || offset.fx != 0 || offset.fy != 0;
          const uint8_t ringNeeds = moved && pass == 1 ? kBare : kApart;
          const uint8_t holeNeeds = pass == 1 ? kBare : kApart;
          size_t kept = 0;
          for (const int32_t at : wanting) {
            const int areaX = rect_.x0 + at % rectW, areaY = rect_.y0 + at / rectW;
            const uint8_t needed =
                target.repaint[static_cast<size_t>(at)] == 2 ? holeNeeds : ringNeeds;
            if (reader.Bare(areaX, areaY, needed) && agreement.Trusted(areaX, areaY)) {
              uint8_t &count = observed[static_cast<size_t>(at)];
              observations[static_cast<size_t>(at) * kMostObservations + count] =
                  reader.ColourAt(areaX, areaY);
              if (++count == kMostObservations) continue;
            }
            wanting[kept++] = at;
          }
          wanting.resize(kept);
        }
      }
    };
    const int tileRows = (rectH + kTile - 1) / kTile;
    const int bands = std::min(kWorkers, tileRows);
    std::vector<std::thread> workers;
    for (int band = 1; band < bands; ++band) {
      workers.emplace_back(observe, std::min(rectH, tileRows * band / bands * kTile),
                           std::min(rectH, tileRows * (band + 1) / bands * kTile));
    }
    observe(0, std::min(rectH, tileRows / bands * kTile));
    for (std::thread &worker : workers) worker.join();
  }

  RgbImage out = target.decoded;
  Paste(target.spatial, rect_, out);
  const int channels = out.channels;
  target.hidden.assign(rectPixels, 0);
  std::vector<uint8_t> refill(rectPixels, 0);
  int64_t hiddenCount = 0;
  for (int y = 0; y < rectH; ++y) {
    uint8_t *row = out.row(rect_.y0 + y) + static_cast<size_t>(rect_.x0) * channels;
    for (int x = 0; x < rectW; ++x) {
      const size_t at = static_cast<size_t>(y) * rectW + x;
      if (observed[at] > 0) {
        uint8_t *pixel = row + static_cast<size_t>(x) * channels;
        const Colour colour = Combine(&observations[at * kMostObservations], observed[at], pixel);
        std::copy(colour.begin(), colour.end(), pixel);
        ++fromOthers;
      } else if (target.repaint[at] == 2) {
        target.hidden[at] = 1;
        ++hiddenCount;
      }
    }
  }

  // What no frame shows: the previous frame's fill where background and hole
  // stayed, so a still hole keeps one fill; the rest filled anew around it.
  int64_t carried = 0;
  if (hiddenCount > 0) {
    Frame *previous = previous_.get();
    const bool steady = previous != nullptr && next_ > 0 &&
                        frames_[next_ - 1]->index == previous->index &&
                        previous->segment == target.segment;
    if (steady) {
      const Frame &before = *frames_[next_ - 1];
      const Offset offset =
          MakeOffset(target.offsetX - before.offsetX, target.offsetY - before.offsetY);
      const Reader reader(before, offset);
      Agreement agreement(target, reader, rect_);
      const bool whole = offset.fx == 0 && offset.fy == 0;
      for (int y = 0; y < rectH; ++y) {
        uint8_t *row = out.row(rect_.y0 + y) + static_cast<size_t>(rect_.x0) * channels;
        for (int x = 0; x < rectW; ++x) {
          const size_t at = static_cast<size_t>(y) * rectW + x;
          if (target.hidden[at] == 0) continue;
          const int fromX = x + offset.dx, fromY = y + offset.dy;
          const bool kept = whole && fromX >= 0 && fromY >= 0 && fromX < rectW && fromY < rectH &&
                            previous->hidden[static_cast<size_t>(fromY) * rectW + fromX] != 0 &&
                            agreement.Trusted(rect_.x0 + x, rect_.y0 + y);
          if (kept) {
            const uint8_t *from =
                previous->spatial.row(fromY) + static_cast<size_t>(fromX) * channels;
            std::copy_n(from, 3, row + static_cast<size_t>(x) * channels);
            ++carried;
          } else {
            refill[at] = 1;
          }
        }
      }
    } else {
      refill = target.hidden;
    }
    // With nothing taken from other frames the per-frame fill stands as it is.
    if (fromOthers + carried > 0 && carried < hiddenCount) {
      RefillInParts(out, rect_, refill);
    }
  }

  totals_.repainted += repainted;
  totals_.fromOthers += fromOthers;
  totals_.carried += carried;
  std::unique_ptr<Frame> done = std::move(frames_[next_]);
  // The source stays in the window; the previous frame's output moves into a
  // frame of its own.
  frames_[next_] = std::make_unique<Frame>();
  Frame &source = *frames_[next_];
  source.index = done->index;
  source.segment = done->segment;
  source.offsetX = done->offsetX;
  source.offsetY = done->offsetY;
  source.decoded = std::move(done->decoded);
  source.fine = std::move(done->fine);
  source.coarse = std::move(done->coarse);
  ++next_;
  done->spatial = Crop(out, rect_);
  if (done->returned) {
    ++totals_.frames;
    finished.push_back(TemporalFrame{done->index, std::move(out)});
  }
  done->repaint.clear();
  previous_ = std::move(done);
}

}  // namespace pelloran
