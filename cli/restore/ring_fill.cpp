#include "cli/restore/ring_fill.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

namespace pelloran {

namespace {

constexpr int kWindow = 2 * kFillRadius + 1;
constexpr uint16_t kUnreached = 0xFFFF;

// Nearer pixels weigh more: 1 / distance squared, within a round window.
std::array<float, kWindow * kWindow> DistanceWeights() {
  std::array<float, kWindow * kWindow> weights{};
  for (int dy = -kFillRadius; dy <= kFillRadius; ++dy) {
    for (int dx = -kFillRadius; dx <= kFillRadius; ++dx) {
      const int squared = dx * dx + dy * dy;
      const bool inside = squared > 0 && squared <= kFillRadius * kFillRadius + 1;
      weights[static_cast<size_t>((dy + kFillRadius) * kWindow + dx + kFillRadius)] =
          inside ? 1.0f / static_cast<float>(squared) : 0.0f;
    }
  }
  return weights;
}

}  // namespace

void FillFromSurroundings(RgbImage &image, const WorkRectangle &area,
                          const std::vector<uint8_t> &repaint) {
  if (area.empty()) return;
  // The layer of each pixel of the area grown by the radius: 0 where known,
  // else one more than its lowest 8-neighbour, found breadth first.
  const int left = std::max(0, area.x0 - kFillRadius);
  const int top = std::max(0, area.y0 - kFillRadius);
  const int right = std::min(image.width, area.x1 + kFillRadius);
  const int bottom = std::min(image.height, area.y1 + kFillRadius);
  const int width = right - left;
  const int height = bottom - top;
  std::vector<uint16_t> layer(static_cast<size_t>(width) * height, 0);
  std::vector<int32_t> order;
  const int areaWidth = area.width();
  for (int y = area.y0; y < area.y1; ++y) {
    for (int x = area.x0; x < area.x1; ++x) {
      if (repaint[static_cast<size_t>(y - area.y0) * areaWidth + (x - area.x0)] != 0) {
        layer[static_cast<size_t>(y - top) * width + (x - left)] = kUnreached;
      }
    }
  }
  std::vector<int32_t> frontier;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (layer[static_cast<size_t>(y) * width + x] != kUnreached) continue;
      bool touchesKnown = false;
      for (int dy = -1; dy <= 1 && !touchesKnown; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          const int ny = y + dy, nx = x + dx;
          if (ny < 0 || ny >= height || nx < 0 || nx >= width) continue;
          if (layer[static_cast<size_t>(ny) * width + nx] == 0) {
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
          if (ny < 0 || ny >= height || nx < 0 || nx >= width) continue;
          uint16_t &neighbour = layer[static_cast<size_t>(ny) * width + nx];
          if (neighbour != kUnreached) continue;
          neighbour = static_cast<uint16_t>(depth + 1);
          next.push_back(ny * width + nx);
        }
      }
    }
    frontier.swap(next);
  }

  // Layer by layer from the outside, each pixel from earlier layers only, so
  // the result does not depend on the order within a layer.
  static const std::array<float, kWindow *kWindow> kDistanceWeights = DistanceWeights();
  const int channels = image.channels;
  for (const int32_t index : order) {
    const int y = index / width, x = index % width;
    const int depth = layer[static_cast<size_t>(index)];
    float sum[3] = {0, 0, 0};
    float total = 0;
    for (int dy = -kFillRadius; dy <= kFillRadius; ++dy) {
      const int ny = y + dy;
      if (ny < 0 || ny >= height) continue;
      const uint8_t *line = image.row(ny + top);
      for (int dx = -kFillRadius; dx <= kFillRadius; ++dx) {
        const int nx = x + dx;
        if (nx < 0 || nx >= width) continue;
        const int neighbourDepth = layer[static_cast<size_t>(ny) * width + nx];
        if (neighbourDepth >= depth) continue;
        // Pixels at the same depth of the hole lie along its edge: they
        // carry the structure that continues across it.
        const float weight =
            kDistanceWeights[static_cast<size_t>((dy + kFillRadius) * kWindow + dx + kFillRadius)] /
            static_cast<float>(1 + depth - 1 - neighbourDepth);
        if (weight == 0.0f) continue;
        const uint8_t *sample = line + static_cast<int64_t>(nx + left) * channels;
        sum[0] += weight * sample[0];
        sum[1] += weight * sample[1];
        sum[2] += weight * sample[2];
        total += weight;
      }
    }
    if (total == 0.0f) continue;
    uint8_t *target = image.row(y + top) + static_cast<int64_t>(x + left) * channels;
    for (int c = 0; c < 3; ++c) {
      target[c] = static_cast<uint8_t>(std::lround(sum[c] / total));
    }
  }
}

}  // namespace pelloran
