#include "cli/temporal/temporal_stage.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <thread>
#include <utility>

#include "cli/temporal/temporal_parts.h"

namespace pelloran {

namespace {

using temporal::Colour;
using temporal::Cost;
using temporal::kBare;
using temporal::kClear;
using temporal::kMostObservations;
using temporal::kSampleStep;
using temporal::MakeOffset;
using temporal::Offset;
using temporal::Plane;
using temporal::ShiftCost;

// Threads that gather a frame's observations, each over a band of the
// rectangle.
constexpr int kWorkers = 3;
// Observations of one scene point further than this from the others'
// brightness are not of the background.
constexpr int kOutlierLevels = 24;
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

void Coarsen(const Plane &fine, Plane &coarse) {
  coarse.w = fine.w / kCoarse;
  coarse.h = fine.h / kCoarse;
  coarse.luma.resize(static_cast<size_t>(coarse.w) * coarse.h);
  coarse.bare.resize(coarse.luma.size());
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
  // rectangle (outside it the area is as decoded), or else the marks to make
  // it from, and what it repainted (2: wholly, 1: in colour only).
  RgbImage spatial;
  MarkMap marks;
  std::vector<uint8_t> repaint;
};

struct TemporalStage::Previous {
  int index = 0;
  int segment = 0;
  RgbImage spatial;             // the result over the rectangle
  std::vector<uint8_t> hidden;  // which pixels of the rectangle no other frame showed
};

struct TemporalStage::Buffers {
  std::unique_ptr<Frame> spare;  // of a frame gone out of the window
  // Those a finished frame no longer needs, for the next frame pushed.
  RgbImage spatial;
  MarkMap marks;
  std::vector<uint8_t> repaint;
  // FinishNext's.
  std::vector<Colour> observations;
  std::vector<uint8_t> observed, hidden, refill, settled;
  std::vector<int32_t> undecided;
  std::vector<temporal::Source> sources;
};

struct TemporalStage::Anchor {
  Plane plane;
  int segment = 0;
  double offsetX = 0, offsetY = 0;
};

namespace {

using Frame = TemporalStage::Frame;

// Whether Combine's choice between the observations turns on the
// brightness around: two that disagree by more than codec noise.
bool TurnsOnAround(const Colour *observations, int count) {
  return count == 2 &&
         std::abs(Luma(observations[0].data()) - Luma(observations[1].data())) > kOutlierLevels;
}

// The observations of one scene point combined: where they disagree by more
// than codec noise (a frame whose marks missed some of its text shows the
// text there), those far from the others' middle brightness are left out;
// of two that disagree, the one closer to `around` counts.
Colour Combine(const Colour *observations, int count, int around) {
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
  if (TurnsOnAround(observations, count)) {
    middle = std::abs(luma[0] - around) <= std::abs(luma[1] - around) ? luma[0] : luma[1];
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

// How far around a pixel the brightness that decides between two of its
// observations is taken.
constexpr int kAroundReach = 2;

// `part` of `image` into `copy`, whose buffer is reused.
void Crop(const RgbImage &image, const WorkRectangle &part, RgbImage &copy) {
  copy.width = part.width();
  copy.height = part.height();
  copy.channels = image.channels;
  copy.samples.resize(copy.rowBytes() * static_cast<size_t>(copy.height));
  for (int y = 0; y < part.height(); ++y) {
    const uint8_t *from = image.row(part.y0 + y) + static_cast<size_t>(part.x0) * image.channels;
    std::copy_n(from, copy.rowBytes(), copy.row(y));
  }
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

TemporalStage::TemporalStage(const WorkRectangle &area, const WorkRectangle &rect, int window,
                             RepaintArea repaint)
    : area_(area),
      rect_{rect.x0 - area.x0, rect.y0 - area.y0, rect.x1 - area.x0, rect.y1 - area.y0},
      window_(std::clamp(window, 0, kMaxWindowFrames)),
      repaint_(std::move(repaint)),
      typical_(kCutLevels / kCutRatio),
      buffers_(std::make_unique<Buffers>()) {}

TemporalStage::~TemporalStage() = default;

int64_t TemporalStage::bytesHeld() const {
  int64_t bytes = 0;
  const auto add = [&bytes](const Frame &frame) {
    bytes += static_cast<int64_t>(frame.decoded.samples.size() + frame.spatial.samples.size() +
                                  frame.marks.marked.size() + frame.fine.luma.size() +
                                  frame.fine.bare.size() + frame.coarse.luma.size() +
                                  frame.coarse.bare.size() + frame.repaint.size());
  };
  for (const auto &frame : frames_) add(*frame);
  if (previous_) {
    bytes += static_cast<int64_t>(previous_->spatial.samples.size() + previous_->hidden.size());
  }
  return bytes;
}

void TemporalStage::Push(int index, const RgbImage &decoded, const RgbImage &spatial,
                         const MarkMap &marks, bool returned,
                         std::vector<TemporalFrame> &finished) {
  Add(index, decoded, &spatial, marks, returned, finished);
}

void TemporalStage::PushUnrepainted(int index, const RgbImage &decoded, const MarkMap &marks,
                                    bool returned, std::vector<TemporalFrame> &finished) {
  if (!repaint_) throw std::logic_error("TemporalStage::PushUnrepainted: no repaint given");
  Add(index, decoded, nullptr, marks, returned, finished);
}

void TemporalStage::Add(int index, const RgbImage &decoded, const RgbImage *spatial,
                        const MarkMap &marks, bool returned, std::vector<TemporalFrame> &finished) {
  if (window_ == 0 || rect_.empty()) {
    if (returned) {
      ++totals_.frames;
      RgbImage area = spatial != nullptr ? *spatial : decoded;
      if (spatial == nullptr) repaint_(area, marks);
      finished.push_back(TemporalFrame{index, std::move(area)});
    }
    return;
  }
  Buffers &buffers = *buffers_;
  std::unique_ptr<Frame> frame =
      buffers.spare ? std::move(buffers.spare) : std::make_unique<Frame>();
  frame->index = index;
  frame->returned = returned;
  frame->spatial = std::move(buffers.spatial);
  frame->marks = std::move(buffers.marks);
  frame->repaint = std::move(buffers.repaint);
  const int w = area_.width(), h = area_.height();
  frame->fine.w = w;
  frame->fine.h = h;
  temporal::MarkReach(marks.marked, rect_, w, h, frame->fine.bare, frame->repaint);
  frame->fine.luma.resize(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    const uint8_t *pixel = decoded.row(y);
    uint8_t *luma = frame->fine.luma.data() + static_cast<size_t>(y) * w;
    for (int x = 0; x < w; ++x, pixel += decoded.channels)
      luma[x] = static_cast<uint8_t>(Luma(pixel));
  }
  Coarsen(frame->fine, frame->coarse);
  frame->decoded = decoded;
  if (spatial != nullptr) {
    Crop(*spatial, rect_, frame->spatial);
    frame->marks.marked.clear();
  } else {
    frame->spatial.samples.clear();
    frame->marks.rect = marks.rect;
    frame->marks.count = marks.count;
    frame->marks.marked.assign(marks.marked.begin(), marks.marked.end());
  }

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

bool TemporalStage::FlushOne(std::vector<TemporalFrame> &finished) {
  // Frames after the last one that comes back are sources only: finishing
  // them would give nothing.
  size_t end = frames_.size();
  while (end > next_ && !frames_[end - 1]->returned) --end;
  if (next_ < end) {
    FinishNext(finished);
    DropOldSources();
    return true;
  }
  frames_.clear();
  next_ = 0;
  previous_.reset();
  return false;
}

void TemporalStage::DropOldSources() {
  while (next_ > static_cast<size_t>(window_)) {
    buffers_->spare = std::move(frames_.front());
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

  Buffers &buffers = *buffers_;
  std::vector<Colour> &observations = buffers.observations;
  std::vector<uint8_t> &observed = buffers.observed;
  observed.assign(rectPixels, 0);
  int64_t fromOthers = 0;
  if (repainted > 0) {
    // Only the first `observed` of a pixel's are read.
    observations.resize(rectPixels * kMostObservations);
    // Sources of the shot nearest in time first, the later of two equally
    // near first.
    std::vector<temporal::Source> &sources = buffers.sources;
    sources.clear();
    const auto addSource = [&](size_t at) {
      const Frame &source = *frames_[at];
      if (source.segment != target.segment) return;
      sources.push_back(temporal::Source{
          &source.decoded, &source.fine,
          MakeOffset(target.offsetX - source.offsetX, target.offsetY - source.offsetY)});
    };
    for (size_t step = 1; step <= static_cast<size_t>(window_); ++step) {
      if (next_ + step < frames_.size()) addSource(next_ + step);
      if (step <= next_) addSource(next_ - step);
    }
    // Bands of whole tile rows go to threads of their own: every pixel and
    // every tile's agreement belongs to one band.
    const auto observe = [&](int bandY0, int bandY1) {
      temporal::Observe(target.fine, target.repaint, rect_, bandY0, bandY1, sources,
                        observations.data(), observed.data());
    };
    const int tileRows = (rectH + temporal::kTile - 1) / temporal::kTile;
    const int bands = std::min(kWorkers, tileRows);
    std::vector<std::thread> workers;
    for (int band = 1; band < bands; ++band) {
      workers.emplace_back(observe, std::min(rectH, tileRows * band / bands * temporal::kTile),
                           std::min(rectH, tileRows * (band + 1) / bands * temporal::kTile));
    }
    observe(0, std::min(rectH, tileRows / bands * temporal::kTile));
    for (std::thread &worker : workers) worker.join();
  }

  // The frame over `spatial` (the per-frame result over the rectangle, or
  // null for the rectangle as decoded): true if any pixel of `spatial` is
  // read, so that the result depends on it.
  RgbImage out;
  int64_t carried = 0;
  std::vector<uint8_t> &hidden = buffers.hidden;
  const auto compose = [&](const RgbImage *spatial) {
    bool spatialRead = false;
    out = target.decoded;
    if (spatial != nullptr) Paste(*spatial, rect_, out);
    const int channels = out.channels;
    hidden.assign(rectPixels, 0);
    std::vector<uint8_t> &refill = buffers.refill;
    refill.assign(rectPixels, 0);
    fromOthers = 0;
    carried = 0;
    int64_t hiddenCount = 0;
    std::vector<int32_t> &undecided = buffers.undecided;
    undecided.clear();
    for (int y = 0; y < rectH; ++y) {
      uint8_t *row = out.row(rect_.y0 + y) + static_cast<size_t>(rect_.x0) * channels;
      for (int x = 0; x < rectW; ++x) {
        const size_t at = static_cast<size_t>(y) * rectW + x;
        if (observed[at] > 0) {
          const Colour *seen = &observations[at * kMostObservations];
          ++fromOthers;
          if (TurnsOnAround(seen, observed[at])) {
            undecided.push_back(static_cast<int32_t>(at));
            continue;
          }
          const Colour colour = Combine(seen, observed[at], 0);
          std::copy(colour.begin(), colour.end(), row + static_cast<size_t>(x) * channels);
        } else if (target.repaint[at] == 2) {
          hidden[at] = 1;
          ++hiddenCount;
        } else if (target.repaint[at] == 1) {
          spatialRead = true;
        }
      }
    }

    // Two observations that disagree: the one closer to what surrounds the
    // pixel in this frame, other frames' pixels and its own away from marks.
    std::vector<uint8_t> &settled = buffers.settled;
    if (!undecided.empty()) {
      settled.resize(rectPixels);
      for (size_t at = 0; at < rectPixels; ++at) {
        settled[at] = target.repaint[at] == 0 || observed[at] > 0 ? 1 : 0;
      }
      for (const int32_t at : undecided) settled[static_cast<size_t>(at)] = 0;
    }
    for (const int32_t at : undecided) {
      const int x = at % rectW, y = at / rectW;
      int sum = 0, count = 0;
      for (int aroundY = std::max(0, y - kAroundReach);
           aroundY <= std::min(rectH - 1, y + kAroundReach); ++aroundY) {
        for (int aroundX = std::max(0, x - kAroundReach);
             aroundX <= std::min(rectW - 1, x + kAroundReach); ++aroundX) {
          const size_t near = static_cast<size_t>(aroundY) * rectW + aroundX;
          if (settled[near] == 0) continue;
          sum += Luma(out.row(rect_.y0 + aroundY) +
                      static_cast<size_t>(rect_.x0 + aroundX) * channels);
          ++count;
        }
      }
      uint8_t *pixel = out.row(rect_.y0 + y) + static_cast<size_t>(rect_.x0 + x) * channels;
      // With nothing settled around, the per-frame result at the pixel.
      spatialRead |= count == 0;
      const int around = count > 0 ? (sum + count / 2) / count : Luma(pixel);
      const Colour colour = Combine(&observations[static_cast<size_t>(at) * kMostObservations],
                                    observed[static_cast<size_t>(at)], around);
      std::copy(colour.begin(), colour.end(), pixel);
    }
    // Composed without the per-frame result and already needing it: the
    // frame is composed again over it, so the holes' fill would be wasted.
    if (spatialRead && spatial == nullptr) return true;

    // What no frame shows: the previous frame's fill where background and hole
    // stayed, so a still hole keeps one fill; the rest filled anew around it.
    if (hiddenCount == 0) return spatialRead;
    const Previous *previous = previous_.get();
    const bool steady = previous != nullptr && next_ > 0 &&
                        frames_[next_ - 1]->index == previous->index &&
                        previous->segment == target.segment;
    if (steady) {
      const Frame &before = *frames_[next_ - 1];
      const Offset offset =
          MakeOffset(target.offsetX - before.offsetX, target.offsetY - before.offsetY);
      const temporal::Reader reader(temporal::Source{&before.decoded, &before.fine, offset});
      temporal::Agreement agreement(target.fine, rect_, 0, rectH);
      agreement.Start(reader);
      const bool whole = offset.fx == 0 && offset.fy == 0;
      for (int y = 0; y < rectH; ++y) {
        uint8_t *row = out.row(rect_.y0 + y) + static_cast<size_t>(rect_.x0) * channels;
        for (int x = 0; x < rectW; ++x) {
          const size_t at = static_cast<size_t>(y) * rectW + x;
          if (hidden[at] == 0) continue;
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
      refill = hidden;
    }
    if (carried == hiddenCount) return spatialRead;
    // With nothing taken from other frames the per-frame fill stands as it is;
    // the fill anew reads only the pixels around those it fills.
    if (fromOthers + carried == 0) return true;
    // Pixels another part fills hold the per-frame result when one part reads them.
    spatialRead |= temporal::RefillInParts(out, rect_, refill);
    return spatialRead;
  };
  if (!target.spatial.samples.empty()) {
    compose(&target.spatial);
  } else if (compose(nullptr)) {
    // The per-frame repaint shows: made now, and the frame composed over it.
    RgbImage perFrame = target.decoded;
    repaint_(perFrame, target.marks);
    Crop(perFrame, rect_, target.spatial);
    compose(&target.spatial);
  }

  totals_.repainted += repainted;
  totals_.fromOthers += fromOthers;
  totals_.carried += carried;
  // The frame stays in the window as a source; its output and what stayed
  // hidden are kept for the next frame, and the buffers it no longer needs go
  // to the next frame pushed.
  if (!previous_) previous_ = std::make_unique<Previous>();
  previous_->index = target.index;
  previous_->segment = target.segment;
  Crop(out, rect_, previous_->spatial);
  std::swap(previous_->hidden, hidden);
  buffers.spatial = std::move(target.spatial);
  target.spatial = RgbImage();
  buffers.marks = std::move(target.marks);
  target.marks = MarkMap();
  buffers.repaint = std::move(target.repaint);
  target.repaint = std::vector<uint8_t>();
  ++next_;
  if (target.returned) {
    ++totals_.frames;
    finished.push_back(TemporalFrame{target.index, std::move(out)});
  }
}

}  // namespace pelloran
