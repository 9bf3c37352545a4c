// The removal of marks on natural content held against the plain way on
// random mark maps and pictures.
#include "cli/restore/natural_marks.h"

#include <algorithm>
#include <array>
#include <functional>
#include <random>
#include <string>

#include "cli/tests/natural_marks_reference.h"
#include "gtest/gtest.h"

namespace pelloran {
namespace {

// Every rule, fast and plain, gets this same darkness limit. The picture levels below sit near it:
// 20,24,30 has every channel at or under 30, and 31,10,12 has one channel just above it.
constexpr int kDarkest = 30;

// The picture is larger than the mark map by a random border on each side, and marks.rect says
// where the map sits inside the picture.
struct RandomMarksCase {
  RgbImage picture;
  MarkMap marks;
};

// Marks scattered at `percent`, with blocks of words and lines laid over
// them so that clusters, glyph groups and lines of every size come up; the
// picture's pixels from a few levels near the thresholds the rules compare
// (dark, just above it, dim, half a glyph's brightness, a glyph's), marked
// ones mostly bright, with some noise between. The rectangle sometimes
// touches the picture's edges.
RandomMarksCase MakeRandomMarksCase(int width, int height, int percent, std::mt19937 &random) {
  // Gives a value from 0 to limit - 1, so limit must be positive. Every call here keeps to that:
  // for example, blockW is at most width, so width - blockW + 1 is at least 1.
  const auto below = [&](int limit) {
    return static_cast<int>(random() % static_cast<unsigned>(limit));
  };
  // Each border is 0 to 2 pixels, so a 0 lets the rectangle reach the picture's edge on that side.
  const int left = below(3), top = below(3), right = below(3), bottom = below(3);
  RandomMarksCase c;
  c.picture = RgbImage(width + left + right, height + top + bottom, 3);
  // The rectangle is given by its corners, not its size: with left 2 and width 9 it runs from
  // column 2 to 11.
  c.marks.rect = WorkRectangle{left, top, left + width, top + height};
  c.marks.marked.assign(static_cast<size_t>(width) * height, 0);
  // Each mark is set with a chance of percent in 100, so 0 scatters none and 80 sets about four in
  // five.
  for (uint8_t &mark : c.marks.marked) mark = below(100) < percent ? 1 : 0;
  // Up to width * height / 200 blocks. A 400 x 60 case draws from 0 to 120 blocks; any case under
  // 200 pixels gets none.
  const int blocks = below(1 + width * height / 200);
  for (int block = 0; block < blocks; ++block) {
    const int blockW = 1 + below(std::min(width, 60)), blockH = 1 + below(std::min(height, 12));
    const int x0 = below(width - blockW + 1), y0 = below(height - blockH + 1);
    // Each block fills 40 to 100 percent of its pixels, on top of whatever marks are already
    // there.
    const int fill = 40 + below(61);
    for (int y = y0; y < y0 + blockH; ++y) {
      for (int x = x0; x < x0 + blockW; ++x) {
        if (below(100) < fill) c.marks.marked[static_cast<size_t>(y) * width + x] = 1;
      }
    }
  }
  // The count is taken only after the blocks, because a block can land on pixels that were already
  // marked. Both ways are then checked against this count.
  c.marks.count = std::count(c.marks.marked.begin(), c.marks.marked.end(), 1);
  const std::array<std::array<uint8_t, 3>, 9> levels = {{{0, 0, 0},
                                                         {20, 24, 30},
                                                         {31, 10, 12},
                                                         {45, 50, 40},
                                                         {70, 80, 90},
                                                         {110, 100, 95},
                                                         {200, 210, 220},
                                                         {230, 225, 190},
                                                         {255, 255, 255}}};
  for (int y = 0; y < c.picture.height; ++y) {
    for (int x = 0; x < c.picture.width; ++x) {
      const int markX = x - left, markY = y - top;
      const bool marked = markX >= 0 && markX < width && markY >= 0 && markY < height &&
                          c.marks.marked[static_cast<size_t>(markY) * width + markX] != 0;
      // A marked pixel takes one of the four brightest levels (5 to 8) two times in three, and any
      // level otherwise. Unmarked and border pixels take any of the nine levels.
      const int level = marked && below(3) != 0 ? 5 + below(4) : below(9);
      uint8_t *pixel = c.picture.row(y) + static_cast<size_t>(x) * 3;
      for (size_t channel = 0; channel < 3; ++channel) {
        // Noise of -4 to +4 is added and the result clamped: 255 + 3 stays 255, and 0 - 4 becomes
        // 0.
        const int noisy = levels[static_cast<size_t>(level)][channel] + below(9) - 4;
        pixel[channel] = static_cast<uint8_t>(std::clamp(noisy, 0, 255));
      }
    }
  }
  return c;
}

// Each rule's fast and plain forms run on their own copies of one shared case. They must then
// agree on every mark and on the count.
TEST(NaturalMarks, EachRuleMatchesThePlainWayOnRandomMarks) {
  using Rule = std::function<void(const RgbImage &, MarkMap &)>;
  const struct {
    const char *name;
    Rule fast, plain;
  } rules[] = {
      {"dark glyphs", [](const RgbImage &p, MarkMap &m) { DropDarkGlyphs(p, kDarkest, m); },
       [](const RgbImage &p, MarkMap &m) { reference::ReferenceDropDarkGlyphs(p, kDarkest, m); }},
      {"dark edges for finding",
       [](const RgbImage &p, MarkMap &m) { DropDarkEdges(p, kDarkest, m, MarksFor::kFinding); },
       [](const RgbImage &p, MarkMap &m) {
         reference::ReferenceDropDarkEdges(p, kDarkest, m, MarksFor::kFinding);
       }},
      {"dark edges for repainting",
       [](const RgbImage &p, MarkMap &m) { DropDarkEdges(p, kDarkest, m, MarksFor::kRepaint); },
       [](const RgbImage &p, MarkMap &m) {
         reference::ReferenceDropDarkEdges(p, kDarkest, m, MarksFor::kRepaint);
       }},
      {"small clusters", [](const RgbImage &, MarkMap &m) { DropSmallClusters(m); },
       [](const RgbImage &, MarkMap &m) { reference::ReferenceDropSmallClusters(m); }},
      {"small clusters but punctuation ending a line",
       [](const RgbImage &p, MarkMap &m) { DropSmallClusters(p, kDarkest, m); },
       [](const RgbImage &p, MarkMap &m) {
         reference::ReferenceDropSmallClusters(p, kDarkest, m);
       }},
      {"dim marks", [](const RgbImage &p, MarkMap &m) { DropDimMarks(p, kDarkest, m); },
       [](const RgbImage &p, MarkMap &m) { reference::ReferenceDropDimMarks(p, kDarkest, m); }},
      {"all natural marks, then dim ones, for repainting",
       [](const RgbImage &p, MarkMap &m) {
         // The combined rule chains two steps on the same map, in the same order as the plain
         // side. Swapping the order on one side only would compare different things.
         DropNaturalMarks(p, kDarkest, m, MarksFor::kRepaint);
         DropDimMarks(p, kDarkest, m);
       },
       [](const RgbImage &p, MarkMap &m) {
         reference::ReferenceDropNaturalMarks(p, kDarkest, m, MarksFor::kRepaint);
         reference::ReferenceDropDimMarks(p, kDarkest, m);
       }},
      {"all natural marks for finding",
       [](const RgbImage &p, MarkMap &m) { DropNaturalMarks(p, kDarkest, m, MarksFor::kFinding); },
       [](const RgbImage &p, MarkMap &m) {
         reference::ReferenceDropNaturalMarks(p, kDarkest, m, MarksFor::kFinding);
       }},
  };
  // A fixed seed makes every case repeatable. Heights and cases are drawn in loop order, so
  // reordering the widths or percents changes every case that follows.
  std::mt19937 random(29);
  // Widths around the eight pixels and 64 columns the fast way reads marks in.
  for (const int width : {1, 7, 9, 30, 63, 64, 65, 131, 400}) {
    for (const int percent : {0, 1, 5, 15, 40, 80}) {
      // Heights run from 1 to 60, so single-row maps come up too.
      const int height = 1 + static_cast<int>(random() % 60);
      const RandomMarksCase c = MakeRandomMarksCase(width, height, percent, random);
      for (const auto &rule : rules) {
        SCOPED_TRACE(std::string(rule.name) + ", " + std::to_string(width) + "x" +
                     std::to_string(height) + ", " + std::to_string(percent) + "% marked");
        // Fresh copies for each rule keep one rule's drops from feeding into the next rule's
        // input.
        MarkMap fast = c.marks, plain = c.marks;
        rule.fast(c.picture, fast);
        rule.plain(c.picture, plain);
        // ASSERT stops at the first mismatch, and the scoped trace names the rule, the size and
        // the percent of that case.
        ASSERT_EQ(fast.marked, plain.marked);
        ASSERT_EQ(fast.count, plain.count);
      }
    }
  }
}

}  // namespace
}  // namespace pelloran
