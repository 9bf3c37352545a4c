// The lossy stage's cleaning before the module's call: the command's code
// (several pixels of a row at once where the processor allows, and its plain
// code) against the plain raster loop below, on random frames, rectangles and
// tolerances.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "cli/host/frame_buffers.h"
#include "cli/host/work_rectangle.h"
#include "cli/restore/lossy_stage.h"
#include "cli/tests/each_vector_code.h"
#include "gtest/gtest.h"

namespace pelloran {
namespace {

// The cleaning as first written, one pixel after the other.
void PlainClean(const FrameGeometry &geometry, const WorkRectangle &rect, int tolerance,
                PIXEL_YC *edit) {
  const int level = tolerance * 16;
  const int closeLuma = level * 3 / 2, closeChroma = 3 * level, blackLuma = 2 * level,
            blackChroma = 8 * level, distinct = 440, dimShadowLuma = 5 * level;
  constexpr int kDimShadowRatio = 5, kLongestGlyphRun = 5, kLongestRun = 13;
  const int x0 = std::max(1, rect.x0), y0 = std::max(1, rect.y0);
  const int x1 = std::min(geometry.pictureW(), rect.x1 + kLongestRun);
  const int y1 = std::min(geometry.pictureH(), rect.y1 + kLongestRun);
  if (x0 >= x1 || y0 >= y1) return;
  const auto distance = [](const PIXEL_YC &a, const PIXEL_YC &b) {
    return std::max({std::abs(a.y - b.y), std::abs(a.cb - b.cb), std::abs(a.cr - b.cr)});
  };
  std::vector<uint8_t> runAbove(static_cast<size_t>(x1 - x0 + 1), 0), run = runAbove;
  for (int row = y0; row < y1; ++row) {
    PIXEL_YC *line = edit + geometry.PictureIndex(0, row);
    const PIXEL_YC *above = line - geometry.maxW;
    const PIXEL_YC *below = line + geometry.maxW;
    const int dimColumnEnd = row + 1 < geometry.pictureH() ? geometry.pictureW() - 1 : 0;
    for (int column = x0; column < x1; ++column) {
      PIXEL_YC &pixel = line[column];
      const PIXEL_YC &upLeft = above[column - 1];
      const size_t offset = static_cast<size_t>(column - x0 + 1);
      const int runUpLeft = runAbove[offset - 1];
      run[offset] = 1;
      const bool chromaDark =
          std::abs(pixel.cb) <= blackChroma && std::abs(pixel.cr) <= blackChroma;
      const bool nearBlack = pixel.y <= blackLuma && chromaDark;
      const bool dimShadow = column < dimColumnEnd && pixel.y <= dimShadowLuma && chromaDark &&
                             kDimShadowRatio * pixel.y <= std::min(upLeft.y, below[column + 1].y);
      if ((nearBlack || dimShadow) && distance(pixel, upLeft) >= distinct) {
        pixel = PIXEL_YC{0, 0, 0};
      } else if (std::abs(pixel.y - upLeft.y) <= closeLuma &&
                 std::abs(pixel.cb - upLeft.cb) <= closeChroma &&
                 std::abs(pixel.cr - upLeft.cr) <= closeChroma && runUpLeft < kLongestGlyphRun) {
        pixel = upLeft;
        run[offset] = static_cast<uint8_t>(runUpLeft + 1);
      }
    }
    runAbove.swap(run);
  }
}

// Pixels near every limit the cleaning tests: runs of near-equal pixels down
// the diagonal, black and dim shadows, glyph colours, and the extremes of
// the samples.
std::vector<PIXEL_YC> RandomFrame(const FrameGeometry &geometry, int tolerance,
                                  std::mt19937 &random) {
  std::vector<PIXEL_YC> frame(static_cast<size_t>(geometry.capacity()), PIXEL_YC{2048, 0, 0});
  const int level = tolerance * 16;
  const auto uniform = [&](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
  };
  const auto sample = [](int value) {
    return static_cast<short>(std::clamp(value, INT16_MIN, INT16_MAX));
  };
  for (int row = 0; row < geometry.pictureH(); ++row) {
    PIXEL_YC *line = frame.data() + geometry.PictureIndex(0, row);
    for (int column = 0; column < geometry.pictureW(); ++column) {
      PIXEL_YC &pixel = line[column];
      const PIXEL_YC upLeft =
          row > 0 && column > 0 ? line[column - 1 - geometry.maxW] : PIXEL_YC{2048, 0, 0};
      switch (uniform(0, 6)) {
        case 0:  // near the up-left pixel, within or just past the close limits
        case 1:
          pixel = PIXEL_YC{sample(upLeft.y + uniform(-2 * level, 2 * level)),
                           sample(upLeft.cb + uniform(-4 * level, 4 * level)),
                           sample(upLeft.cr + uniform(-4 * level, 4 * level))};
          break;
        case 2:  // black and dim
          pixel =
              PIXEL_YC{sample(uniform(-level, 6 * level)), sample(uniform(-9 * level, 9 * level)),
                       sample(uniform(-9 * level, 9 * level))};
          break;
        case 3:  // the extremes
          pixel = PIXEL_YC{sample(uniform(0, 1) ? INT16_MIN : INT16_MAX),
                           sample(uniform(INT16_MIN, INT16_MAX)),
                           sample(uniform(0, 2) == 0 ? INT16_MIN : uniform(-level, level))};
          break;
        default:  // a glyph or the ground
          pixel = PIXEL_YC{sample(uniform(-200, 4300)), sample(uniform(-2100, 2100)),
                           sample(uniform(-2100, 2100))};
      }
    }
  }
  return frame;
}

TEST(LossyClean, MatchesThePlainWayOnRandomFrames) {
  const struct {
    int pictureW, pictureH;
    WorkRectangle rect;
  } cases[] = {
      {64, 40, {0, 0, 64, 40}},    // the whole picture, to its last row and column
      {67, 31, {0, 0, 67, 31}},    // a width that leaves pixels after the last eight
      {80, 48, {9, 5, 30, 21}},    // inside, runs reaching past it
      {45, 37, {30, 20, 45, 37}},  // at the bottom right corner
      {9, 9, {0, 0, 9, 9}},        // narrower than eight pixels and a down-right neighbour
  };
  const EachVectorCode each;
  for (const VectorCode code : each.codes()) {
    UseVectorCode(code);
    std::mt19937 random(5);
    for (const auto &c : cases) {
      for (const int tolerance : {1, kDefaultTolerance, kMaxTolerance, 2100}) {
        SCOPED_TRACE(testing::Message() << "code " << static_cast<int>(code) << ", " << c.pictureW
                                        << "x" << c.pictureH << " tolerance " << tolerance);
        const FrameGeometry geometry = BorderedGeometry(c.pictureW, c.pictureH);
        const LossyStage stage(geometry, c.rect, tolerance);
        for (int round = 0; round < 20; ++round) {
          std::vector<PIXEL_YC> expected = RandomFrame(geometry, tolerance, random);
          std::vector<PIXEL_YC> cleaned = expected;
          PlainClean(geometry, c.rect, tolerance, expected.data());
          stage.Prepare(cleaned.data());
          const auto differs = std::mismatch(expected.begin(), expected.end(), cleaned.begin(),
                                             [](const PIXEL_YC &a, const PIXEL_YC &b) {
                                               return a.y == b.y && a.cb == b.cb && a.cr == b.cr;
                                             });
          ASSERT_TRUE(differs.first == expected.end())
              << "round " << round << ", sample " << (differs.first - expected.begin());
        }
      }
    }
  }
}

}  // namespace
}  // namespace pelloran
