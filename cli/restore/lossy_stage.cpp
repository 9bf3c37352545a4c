#include "cli/restore/lossy_stage.h"

#include <algorithm>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <opencv2/photo.hpp>

namespace pelloran {

namespace {

// One 8-bit level in the host's pixels (full-scale y 4096 for 255).
constexpr int kYcPerLevel = 16;
// The farthest black pixel a diagonal run reaches.
constexpr int kLongestRun = 13;
// Pixels around each repainted one that the fill takes its colours from.
constexpr double kFillRadius = 3.0;

constexpr PIXEL_YC kBlack = {0, 0, 0};

// Codec noise moves luma less than chroma: 4:2:0 mixes each glyph pixel's
// chroma with the shadow's and the background's.
struct Thresholds {
  int closeLuma;
  int closeChroma;
  int blackLuma;
  int blackChroma;
  int distinct;  // how far above near-black a glyph pixel lies
};

Thresholds ThresholdsFor(int tolerance) {
  const int level = tolerance * kYcPerLevel;
  return Thresholds{level, 2 * level, 2 * level, 2 * level, 3 * level};
}

int Distance(const PIXEL_YC &a, const PIXEL_YC &b) {
  return std::max({std::abs(a.y - b.y), std::abs(a.cb - b.cb), std::abs(a.cr - b.cr)});
}

bool IsNearBlack(const PIXEL_YC &pixel, const Thresholds &limits) {
  return pixel.y <= limits.blackLuma && std::abs(pixel.cb) <= limits.blackChroma &&
         std::abs(pixel.cr) <= limits.blackChroma;
}

bool IsClose(const PIXEL_YC &a, const PIXEL_YC &b, const Thresholds &limits) {
  return std::abs(a.y - b.y) <= limits.closeLuma && std::abs(a.cb - b.cb) <= limits.closeChroma &&
         std::abs(a.cr - b.cr) <= limits.closeChroma;
}

bool IsMark(const PIXEL_YC &pixel) { return pixel.y == 4096 && pixel.cb == 0 && pixel.cr == 0; }

}  // namespace

LossyStage::LossyStage(const FrameGeometry &geometry, const WorkRectangle &rect, int tolerance)
    : geometry_(geometry), rect_(rect), tolerance_(tolerance) {
  if (!rect_.empty()) {
    // Every pixel has an up-left neighbour; runs reach 13 steps down and right.
    cleaned_.x0 = std::max(1, rect_.x0);
    cleaned_.y0 = std::max(1, rect_.y0);
    cleaned_.x1 = std::min(geometry_.w, rect_.x1 + kLongestRun);
    cleaned_.y1 = std::min(geometry_.h, rect_.y1 + kLongestRun);
  }
}

void LossyStage::Prepare(PIXEL_YC *edit) const {
  if (cleaned_.empty()) return;
  const Thresholds limits = ThresholdsFor(tolerance_);
  const int64_t maxW = geometry_.maxW;
  // Raster order: each pixel compares with its up-left neighbour as already
  // cleaned, so a whole diagonal run takes the colour of its first pixel.
  for (int row = cleaned_.y0; row < cleaned_.y1; ++row) {
    PIXEL_YC *line = edit + row * maxW;
    const PIXEL_YC *above = line - maxW;
    for (int column = cleaned_.x0; column < cleaned_.x1; ++column) {
      PIXEL_YC &pixel = line[column];
      const PIXEL_YC &upLeft = above[column - 1];
      if (IsNearBlack(pixel, limits) && Distance(pixel, upLeft) >= limits.distinct) {
        pixel = kBlack;
      } else if (IsClose(pixel, upLeft, limits)) {
        pixel = upLeft;
      }
    }
  }
}

void LossyStage::TakeMarks(const PIXEL_YC *temp, MarkMap &marks) const {
  marks.rect = rect_;
  marks.marked.assign(static_cast<size_t>(rect_.area()), 0);
  marks.count = 0;
  const int64_t maxW = geometry_.maxW;
  uint8_t *target = marks.marked.data();
  for (int row = rect_.y0; row < rect_.y1; ++row) {
    const PIXEL_YC *line = temp + row * maxW;
    for (int column = rect_.x0; column < rect_.x1; ++column, ++target) {
      *target = IsMark(line[column]) ? 1 : 0;
      marks.count += *target;
    }
  }
}

void LossyStage::Finish(RgbImage &image, const MarkMap &marks) const {
  if (marks.count == 0) return;
  const WorkRectangle &rect = marks.rect;
  // The fill reads known pixels up to its radius outside the rectangle but
  // writes inside it only.
  const int margin = static_cast<int>(kFillRadius) + 1;
  const int left = std::max(0, rect.x0 - margin);
  const int top = std::max(0, rect.y0 - margin);
  const int right = std::min(image.width, rect.x1 + margin);
  const int bottom = std::min(image.height, rect.y1 + margin);
  const int channels = image.channels;

  cv::Mat around(bottom - top, right - left, CV_8UC3);
  for (int row = top; row < bottom; ++row) {
    const uint8_t *source = image.row(row) + static_cast<int64_t>(left) * channels;
    uint8_t *target = around.ptr<uint8_t>(row - top);
    for (int column = left; column < right; ++column, source += channels, target += 3) {
      target[0] = source[0];
      target[1] = source[1];
      target[2] = source[2];
    }
  }

  // Marks grown by one pixel, within the rectangle.
  cv::Mat repaint = cv::Mat::zeros(around.rows, around.cols, CV_8UC1);
  const int rectW = rect.width();
  for (int row = rect.y0; row < rect.y1; ++row) {
    const uint8_t *marked = marks.marked.data() + static_cast<int64_t>(row - rect.y0) * rectW;
    for (int column = rect.x0; column < rect.x1; ++column) {
      if (marked[column - rect.x0] == 0) continue;
      for (int y = std::max(rect.y0, row - 1); y <= std::min(rect.y1 - 1, row + 1); ++y) {
        uint8_t *line = repaint.ptr<uint8_t>(y - top);
        for (int x = std::max(rect.x0, column - 1); x <= std::min(rect.x1 - 1, column + 1); ++x) {
          line[x - left] = 255;
        }
      }
    }
  }

  cv::Mat filled;
  cv::inpaint(around, repaint, filled, kFillRadius, cv::INPAINT_TELEA);
  for (int row = rect.y0; row < rect.y1; ++row) {
    const uint8_t *chosen = repaint.ptr<uint8_t>(row - top);
    const uint8_t *source = filled.ptr<uint8_t>(row - top);
    uint8_t *target = image.row(row);
    for (int column = rect.x0; column < rect.x1; ++column) {
      if (chosen[column - left] == 0) continue;
      const uint8_t *from = source + static_cast<int64_t>(column - left) * 3;
      uint8_t *to = target + static_cast<int64_t>(column) * channels;
      to[0] = from[0];
      to[1] = from[1];
      to[2] = from[2];
    }
  }
}

}  // namespace pelloran
