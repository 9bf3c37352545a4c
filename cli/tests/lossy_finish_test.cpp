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
#include "cli/tests/each_vector_code.h"
#include "cli/tests/ring_fill_reference.h"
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

// A hole across a band's straight border: each side is filled from itself,
// so the border stays where it was instead of smearing over the hole.
TEST(RingFill, StraightEdgeAcrossTheHoleStaysSharp) {
  const struct {
    const char *name;
    bool bandBelow;  // else a band on the right
  } cases[] = {{"letterbox band below", true}, {"pillarbox band on the right", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    constexpr int kW = 40, kH = 30, kEdge = 15;
    RgbImage image(kW, kH, 3);
    const auto inBand = [&](int x, int y) { return (c.bandBelow ? y : x) >= kEdge; };
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        uint8_t *pixel = image.row(y) + x * 3;
        // A floor of slightly varying grey above a black band with codec noise.
        const int value = inBand(x, y) ? (x + y) % 3 : 150 + (3 * x + 5 * y) % 11;
        std::fill(pixel, pixel + 3, static_cast<uint8_t>(value));
      }
    }
    const RgbImage original = image;
    const WorkRectangle area{2, 2, kW - 2, kH - 2};
    std::vector<uint8_t> repaint(static_cast<size_t>(area.area()), 0);
    for (int y = 8; y < 22; ++y) {
      for (int x = 6; x < 30; ++x) {
        const int along = c.bandBelow ? x : y, across = c.bandBelow ? y : x;
        if (along < 6 || along >= 22 || across < 9 || across >= 21) continue;
        repaint[static_cast<size_t>(y - area.y0) * area.width() + (x - area.x0)] = 1;
        std::fill(image.row(y) + x * 3, image.row(y) + x * 3 + 3, 255);
      }
    }
    RgbImage want = image;
    reference::ReferenceFill(want, area, repaint);
    FillFromSurroundings(image, area, repaint);
    ASSERT_EQ(image.samples, want.samples);
    for (int y = area.y0; y < area.y1; ++y) {
      for (int x = area.x0; x < area.x1; ++x) {
        if (repaint[static_cast<size_t>(y - area.y0) * area.width() + (x - area.x0)] == 0) continue;
        const int got = image.row(y)[x * 3];
        if (inBand(x, y)) {
          EXPECT_LE(got, 3) << x << "," << y;
        } else {
          EXPECT_NEAR(got, original.row(y)[x * 3], 10) << x << "," << y;
        }
      }
    }
  }
}

// Edges that leave one corner all hole: with nothing known there, the field
// is filled as one rather than the corner left as it was.
TEST(RingFill, CornerCutOffByEdgesIsStillFilled) {
  constexpr int kSide = 40, kHalf = 20;
  RgbImage image(kSide, kSide, 3);
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      const int value = 100 * ((x >= kHalf) + (y >= kHalf));
      std::fill(image.row(y) + x * 3, image.row(y) + x * 3 + 3, static_cast<uint8_t>(value));
    }
  }
  const WorkRectangle area{0, 0, kSide, kSide};
  std::vector<uint8_t> repaint(static_cast<size_t>(area.area()), 0);
  for (int y = kHalf; y < kSide; ++y) {
    for (int x = kHalf; x < kSide; ++x) {
      repaint[static_cast<size_t>(y) * kSide + x] = 1;
      std::fill(image.row(y) + x * 3, image.row(y) + x * 3 + 3, 255);
    }
  }
  RgbImage want = image;
  reference::ReferenceFill(want, area, repaint);
  FillFromSurroundings(image, area, repaint);
  ASSERT_EQ(image.samples, want.samples);
  for (int y = kHalf; y < kSide; ++y) {
    for (int x = kHalf; x < kSide; ++x) ASSERT_LE(image.row(y)[x * 3], 100) << x << "," << y;
  }
}

// Random pictures (RGB and RGBA, areas touching the picture's edges) with
// random strokes chosen, the kind of hole the fill gets from text.
// A random picture for the fill: smooth ramps with noise and a few stripes,
// so that lines have ends that agree and ends that do not; in some rounds a
// black band below or right of a straight edge, or both, for the fill to cut
// along. Strokes up to six pixels wide make the holes.
struct RandomFillCase {
  RgbImage image;
  WorkRectangle area;
  std::vector<uint8_t> repaint;
};

RandomFillCase MakeRandomFillCase(int round, std::mt19937 &random) {
  const int channels = round % 3 == 0 ? 4 : 3;
  RgbImage image(std::uniform_int_distribution<int>(8, 48)(random),
                 std::uniform_int_distribution<int>(8, 40)(random), channels);
  const int stripe = std::uniform_int_distribution<int>(2, 6)(random);
  std::uniform_int_distribution<int> noise(-12, 12);
  const int bandTop = round % 4 == 1 || round % 4 == 3
                          ? std::uniform_int_distribution<int>(1, image.height - 1)(random)
                          : image.height;
  const int bandLeft = round % 4 == 2 || round % 4 == 3
                           ? std::uniform_int_distribution<int>(1, image.width - 1)(random)
                           : image.width;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      uint8_t *pixel = image.row(y) + x * channels;
      const int base = y >= bandTop || x >= bandLeft ? -40 : ((x + y) / stripe) % 2 == 0 ? 60 : 180;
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
  return {std::move(image), area, std::move(repaint)};
}

TEST(RingFill, MatchesThePlainWayOnRandomPictures) {
  const EachVectorCode each;
  for (const VectorCode code : each.codes()) {
    UseVectorCode(code);
    SCOPED_TRACE(static_cast<int>(code));
    std::mt19937 random(11);
    for (int round = 0; round < 40; ++round) {
      SCOPED_TRACE(round);
      RandomFillCase fill = MakeRandomFillCase(round, random);
      RgbImage want = fill.image;
      reference::ReferenceFill(want, fill.area, fill.repaint);
      FillFromSurroundings(fill.image, fill.area, fill.repaint);
      ASSERT_EQ(fill.image.samples, want.samples);
    }
  }
}

// What the chosen pixels held is never read: the temporal stage fills
// pixels whose values it has not made yet.
TEST(RingFill, ChosenPixelsValuesDoNotMatter) {
  const EachVectorCode each;
  for (const VectorCode code : each.codes()) {
    UseVectorCode(code);
    SCOPED_TRACE(static_cast<int>(code));
    std::mt19937 random(13);
    std::uniform_int_distribution<int> level(0, 255);
    for (int round = 0; round < 40; ++round) {
      SCOPED_TRACE(round);
      RandomFillCase fill = MakeRandomFillCase(round, random);
      RgbImage scrambled = fill.image;
      const int channels = fill.image.channels;
      for (int y = fill.area.y0; y < fill.area.y1; ++y) {
        for (int x = fill.area.x0; x < fill.area.x1; ++x) {
          const size_t at =
              static_cast<size_t>(y - fill.area.y0) * fill.area.width() + (x - fill.area.x0);
          if (fill.repaint[at] == 0) continue;
          // Alpha is kept as it is, so it stays.
          for (int c = 0; c < 3; ++c) {
            scrambled.row(y)[x * channels + c] = static_cast<uint8_t>(level(random));
          }
        }
      }
      FillFromSurroundings(fill.image, fill.area, fill.repaint);
      FillFromSurroundings(scrambled, fill.area, fill.repaint);
      ASSERT_EQ(scrambled.samples, fill.image.samples);
    }
  }
}

// The quick estimate for some of the pixels is what it would be for all.
TEST(RingFill, LayersOnlyForSomePixelsGivesThemTheirValues) {
  const EachVectorCode each;
  for (const VectorCode code : each.codes()) {
    UseVectorCode(code);
    SCOPED_TRACE(static_cast<int>(code));
    std::mt19937 random(12);
    for (int round = 0; round < 40; ++round) {
      SCOPED_TRACE(round);
      RandomFillCase fill = MakeRandomFillCase(round, random);
      std::vector<uint8_t> wanted(fill.repaint.size(), 0);
      std::bernoulli_distribution pick(round % 2 == 0 ? 0.05 : 0.4);
      for (size_t at = 0; at < wanted.size(); ++at)
        wanted[at] = fill.repaint[at] != 0 && pick(random);
      RgbImage all = fill.image;
      FillFromSurroundings(all, fill.area, fill.repaint, FillDetail::kLayersOnly);
      RgbImage some = fill.image;
      FillFromSurroundings(some, fill.area, fill.repaint, FillDetail::kLayersOnly, &wanted);
      const int channels = fill.image.channels;
      for (int y = fill.area.y0; y < fill.area.y1; ++y) {
        for (int x = fill.area.x0; x < fill.area.x1; ++x) {
          const size_t at =
              static_cast<size_t>(y - fill.area.y0) * fill.area.width() + (x - fill.area.x0);
          if (wanted[at] == 0) continue;
          for (int c = 0; c < channels; ++c) {
            ASSERT_EQ(some.row(y)[x * channels + c], all.row(y)[x * channels + c])
                << "at " << x << "," << y;
          }
        }
      }
    }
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

// The clusters as joining every pair of marks within 12 across and 2 down
// makes them: each mark's cluster named by its first mark in raster order.
std::vector<int32_t> ClustersByEveryPair(const MarkMap &marks) {
  const int width = marks.rect.width(), height = marks.rect.height();
  std::vector<int32_t> parent(marks.marked.size());
  for (size_t at = 0; at < parent.size(); ++at) parent[at] = static_cast<int32_t>(at);
  const auto root = [&](int32_t at) {
    while (parent[static_cast<size_t>(at)] != at) at = parent[static_cast<size_t>(at)];
    return at;
  };
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (marks.marked[static_cast<size_t>(y * width + x)] == 0) continue;
      for (int otherY = y; otherY <= std::min(height - 1, y + 2); ++otherY) {
        for (int otherX = std::max(0, x - 12); otherX <= std::min(width - 1, x + 12); ++otherX) {
          if (marks.marked[static_cast<size_t>(otherY * width + otherX)] == 0) continue;
          const int32_t a = root(y * width + x), b = root(otherY * width + otherX);
          parent[static_cast<size_t>(std::max(a, b))] = std::min(a, b);
        }
      }
    }
  }
  std::vector<int32_t> roots(marks.marked.size(), -1);
  for (size_t at = 0; at < roots.size(); ++at) {
    if (marks.marked[at] != 0) roots[at] = root(static_cast<int32_t>(at));
  }
  return roots;
}

TEST(NaturalMarks, JoiningMatchesEveryPairJoined) {
  std::mt19937 random(17);
  // Widths around the 64-column words the joining reads marks in.
  for (const int width : {1, 5, 13, 25, 63, 64, 65, 128, 130, 400}) {
    for (const int percent : {1, 4, 10, 30, 70}) {
      SCOPED_TRACE(std::to_string(width) + " columns, " + std::to_string(percent) + "% marked");
      const int height = 1 + static_cast<int>(random() % 40);
      MarkMap marks;
      marks.rect = WorkRectangle{3, 5, 3 + width, 5 + height};
      for (int at = 0; at < width * height; ++at) {
        marks.marked.push_back(static_cast<int>(random() % 100) < percent ? 1 : 0);
        marks.count += marks.marked.back();
      }
      std::vector<int32_t> parent;
      JoinCloseMarks(marks, parent);
      const std::vector<int32_t> expected = ClustersByEveryPair(marks);
      for (size_t at = 0; at < expected.size(); ++at) {
        if (expected[at] < 0) continue;
        int32_t root = static_cast<int32_t>(at);
        while (parent[static_cast<size_t>(root)] != root) root = parent[static_cast<size_t>(root)];
        ASSERT_EQ(root, expected[at]) << "mark " << at;
      }
    }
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
// codec noise leaves on black, 'm' a dim brown, lit a little above it, 'h'
// the halo 4:2:0 leaves beside a thin yellow stroke over black, 'l' a shadow
// a pink glyph's chroma lifted, 'q' a pink glyph's pixel a codec dimmed,
// 'a', 'b', 'c' the brightness of a long thin stroke drifting along it.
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
      if (cell == 'h') colour = {65, 72, 3};
      if (cell == 'l') colour = {37, 0, 0};
      if (cell == 'q') colour = {160, 140, 150};
      if (cell == 'a') colour = {189, 189, 189};
      if (cell == 'b') colour = {206, 206, 206};
      if (cell == 'c') colour = {226, 226, 226};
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
      {"a stroke over black with a halo before it stays",
       {"kkkkkk", "khgkkk", "khgkkk", "khgkkk", "khgkkk", "kkkkkk"},
       {"......", "..#...", "..##..", "..##..", "..##..", "...#.."},
       {"......", "..#...", "..##..", "..##..", "..##..", "...#.."}},
      {"a glyph whose diagonal passes another's lifted shadow stays",
       {"qkkkkk", "kqkkkk", "kklkkk", "kkkgkk", "kkkkkk", "kkkkkk"},
       {"......", "......", "..#...", "...#..", "....#.", "......"},
       {"......", "......", "..#...", "...#..", "....#.", "......"}},
      {"a long stroke over black, its brightness drifting, stays",
       {"kkkkkkk", "kckkkkk", "kkckkkk", "kkkbkkk", "kkkkakk", "kkkkkkk", "kkkkkkk"},
       {".......", ".......", ".......", ".......", "....#..", ".....#.", "......."},
       {".......", ".......", ".......", ".......", "....#..", ".....#.", "......."}},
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
    DropDarkEdges(picture, kDarkest, marks, MarksFor::kRepaint);
    const MarkMap expected = MarksFrom(c.after);
    EXPECT_EQ(marks.marked, expected.marked);
    EXPECT_EQ(marks.count, expected.count);
  }
}

// A diagonal run of marks touching a glyph that starts far dimmer than it:
// the rim of something lit beside the glyph goes; it stays when it runs
// through lit ground of its own brightness, or starts beside a pixel of the
// glyph's brightness the module missed, with nothing else lit before it.
TEST(NaturalMarks, DimRunsTouchingAGlyph) {
  constexpr int kDarkest = 30;
  const struct {
    const char *name;
    char before;  // the pixel up-left of the run's start, as in PictureFrom
    char beside;  // the pixel above the run's start
    bool stays;
  } cases[] = {
      {"the rim of something lit goes", 'o', 'k', false},
      {"a rim over dark ground goes", 'k', 'k', false},
      {"a run through lit ground of its brightness stays", 'm', 'k', true},
      {"a halo beside a missed stroke tip stays", 'k', 'g', true},
      {"beside a glyph's pixel but after something else lit, it goes", 'o', 'g', false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // An upright glyph (column 6) with its shadow, 16 marks; the run of two
    // dim pixels from (4, 3) touches it.
    std::vector<std::string> picture(11, std::string(10, 'k'));
    std::vector<std::string> glyph(11, std::string(10, '.'));
    for (size_t y = 1; y < 9; ++y) {
      picture[y][6] = 'g';
      glyph[y][6] = '#';
      glyph[y + 1][7] = '#';
    }
    std::vector<std::string> withRun = glyph;
    picture[3][4] = picture[4][5] = 'm';
    withRun[3][4] = withRun[4][5] = '#';
    picture[2][3] = c.before;
    picture[2][4] = c.beside;
    MarkMap marks = MarksFrom(withRun);
    DropDimMarks(PictureFrom(picture), kDarkest, marks);
    const MarkMap expected = MarksFrom(c.stays ? withRun : glyph);
    EXPECT_EQ(marks.marked, expected.marked);
    EXPECT_EQ(marks.count, expected.count);
  }
}

// Full-width punctuation ending a line stands farther from it than clusters
// join: it stays when it lies within the line's rows at most one line height
// beyond its end and has the line's colour; a speck of that colour too small
// for such punctuation, or one of another colour, goes.
TEST(NaturalMarks, PunctuationEndingALineStays) {
  constexpr int kDarkest = 30;
  const struct {
    const char *name;
    int gap;      // columns between the line's end and the punctuation
    char colour;  // of its pixels, as in PictureFrom
    int side;     // of each of its dots, in pixels
    int dots;     // one above the other
    bool stays;
  } cases[] = {
      {"a colon of the line's colour 14 pixels after its end stays", 14, 'g', 2, 2, true},
      {"a colon 16 pixels after the end stays", 16, 'g', 2, 2, true},
      {"a colon 17 pixels after the end, farther than a line height, goes", 17, 'g', 2, 2, false},
      {"a colon of another colour goes", 14, 'o', 2, 2, false},
      {"a speck of the line's colour, one pixel and its shadow, goes", 14, 'g', 1, 1, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A word 6 columns wide and 16 rows high (96 marks); black elsewhere.
    const int left = 6 + c.gap;
    const size_t width = static_cast<size_t>(left + 4);
    std::vector<std::string> picture(17, std::string(width, 'k'));
    std::vector<std::string> line(17, std::string(width, '.'));
    for (size_t y = 0; y < 16; ++y) {
      picture[y].replace(0, 6, "gggggg");
      line[y].replace(0, 6, "######");
    }
    // Each dot marked as the module marks it, with its shadow.
    std::vector<std::string> withPunctuation = line;
    for (int dot = 0; dot < c.dots; ++dot) {
      const int top = 4 + 6 * dot;
      for (int y = top; y < top + c.side; ++y) {
        for (int x = left; x < left + c.side; ++x) {
          picture[static_cast<size_t>(y)][static_cast<size_t>(x)] = c.colour;
          withPunctuation[static_cast<size_t>(y)][static_cast<size_t>(x)] = '#';
          withPunctuation[static_cast<size_t>(y + 1)][static_cast<size_t>(x + 1)] = '#';
        }
      }
    }
    MarkMap marks = MarksFrom(withPunctuation);
    DropSmallClusters(PictureFrom(picture), kDarkest, marks);
    const MarkMap expected = MarksFrom(c.stays ? withPunctuation : line);
    EXPECT_EQ(marks.marked, expected.marked);
    EXPECT_EQ(marks.count, expected.count);
  }
}

// A speck over black beside a glyph: a faint star goes, a dot of the glyph's
// colour stays, and so does a faint speck too far from any glyph to be judged
// by one.
TEST(NaturalMarks, DimSpecksBesideAGlyphGo) {
  constexpr int kDarkest = 30;
  const struct {
    const char *name;
    char colour;  // of the speck's pixel, as in PictureFrom
    int x, y;     // where it lies; its shadow is down-right of it
    bool stays;
  } cases[] = {
      {"a faint speck beside the glyph goes", 'm', 10, 2, false},
      {"a faint speck just below the glyph goes", 'm', 2, 7, false},
      {"a dot of the glyph's colour stays", 'g', 10, 2, true},
      {"a faint speck 13 pixels beside the glyph stays", 'm', 16, 2, true},
      {"a faint speck 3 rows below the glyph stays", 'm', 2, 8, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A glyph of 3 x 5 pixels (15 marks) at the left; black everywhere else.
    std::vector<std::string> picture(11, std::string(20, 'k'));
    std::vector<std::string> glyph(11, std::string(20, '.'));
    for (int y = 1; y < 6; ++y) {
      picture[static_cast<size_t>(y)].replace(1, 3, "ggg");
      glyph[static_cast<size_t>(y)].replace(1, 3, "###");
    }
    picture[static_cast<size_t>(c.y)][static_cast<size_t>(c.x)] = c.colour;
    std::vector<std::string> withSpeck = glyph;
    withSpeck[static_cast<size_t>(c.y)][static_cast<size_t>(c.x)] = '#';
    withSpeck[static_cast<size_t>(c.y + 1)][static_cast<size_t>(c.x + 1)] = '#';
    MarkMap marks = MarksFrom(withSpeck);
    DropDimMarks(PictureFrom(picture), kDarkest, marks);
    const MarkMap expected = MarksFrom(c.stays ? withSpeck : glyph);
    EXPECT_EQ(marks.marked, expected.marked);
    EXPECT_EQ(marks.count, expected.count);
  }
}

// Growing a mask by rows and columns gives what stamping a square around
// every set pixel gives.
TEST(LossyFinish, GrownMaskMatchesSquaresStamped) {
  std::mt19937 random(5);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const int width = std::uniform_int_distribution<int>(1, 70)(random);
    const int height = std::uniform_int_distribution<int>(1, 40)(random);
    const int reach = std::uniform_int_distribution<int>(0, 7)(random);
    const int percent = std::uniform_int_distribution<int>(0, 30)(random);
    std::vector<uint8_t> mask(static_cast<size_t>(width) * height);
    for (uint8_t &bit : mask) bit = static_cast<int>(random() % 100) < percent ? 1 : 0;
    std::vector<uint8_t> want(mask.size(), 0);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        if (mask[static_cast<size_t>(y) * width + x] == 0) continue;
        for (int grownY = std::max(0, y - reach); grownY <= std::min(height - 1, y + reach);
             ++grownY) {
          for (int grownX = std::max(0, x - reach); grownX <= std::min(width - 1, x + reach);
               ++grownX) {
            want[static_cast<size_t>(grownY) * width + grownX] = 1;
          }
        }
      }
    }
    ASSERT_EQ(GrowMask(mask, width, height, reach), want);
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

// The ring around a shadow holds a faint halo: repainted where the ground
// around is smooth, left as decoded where it is textured (a fill could not
// tell the halo from the texture there).
TEST(LossyFinish, ShadowRingIsRepaintedOverSmoothGroundOnly) {
  constexpr int kW = 48, kH = 30;
  constexpr int kHaloX = 18, kHaloY = 12;  // right of the middle bar's shadow
  const struct {
    const char *name;
    bool textured;
  } cases[] = {{"smooth ground", false}, {"textured ground", true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    RgbImage image(kW, kH, 3);
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        // A checkerboard of 2 x 2 squares, 60 levels apart, or flat grey.
        const int value = c.textured && ((x / 2 + y / 2) % 2 == 0) ? 40 : 100;
        std::fill_n(image.row(y) + x * 3, 3, static_cast<uint8_t>(value));
      }
    }
    const WorkRectangle rect{1, 1, kW - 1, kH - 1};
    MarkMap marks;
    marks.rect = rect;
    marks.marked.assign(static_cast<size_t>(rect.area()), 0);
    const auto mark = [&](int x, int y, uint8_t value) {
      std::fill_n(image.row(y) + x * 3, 3, value);
      marks.marked[static_cast<size_t>(y - rect.y0) * rect.width() + (x - rect.x0)] = 1;
      ++marks.count;
    };
    // Three upright bars with their shadows, as the module marks them.
    for (const int barX : {6, 16, 26}) {
      for (int y = 3; y < kH - 5; ++y) {
        mark(barX, y, 250);
        mark(barX + 1, y + 1, 0);
      }
    }
    std::fill_n(image.row(kHaloY) + kHaloX * 3, 3, uint8_t{160});
    const RgbImage before = image;
    const LossyStage stage(BorderedGeometry(kW, kH), rect, kDefaultTolerance);
    stage.Finish(image, marks);
    const uint8_t *halo = image.row(kHaloY) + kHaloX * 3;
    if (c.textured) {
      EXPECT_TRUE(std::equal(halo, halo + 3, before.row(kHaloY) + kHaloX * 3));
    } else {
      EXPECT_NEAR(halo[0], 100, 10);
    }
  }
}

// A stroke along the shadow's diagonal longer than the runs cleaning makes
// equal, as in large and bold fonts: the module marks its last pixels only.
// The rest of the stroke is marked back to the ground and repainted. Over
// bright ground, where the pixels before a glyph could be background near the
// text's colour, only a flat stroke brighter than the ground is.
TEST(LossyFinish, LongDiagonalStrokeIsCompleted) {
  constexpr int kW = 40, kH = 32, kStrokeLength = 8, kMarkedPixels = 3;
  constexpr int kStrokeX = 20, kStrokeY = 8;
  const struct {
    const char *name;
    uint8_t ground;
    uint8_t stroke;
    int redWaver;   // every other pixel of the stroke this much less red, as 4:2:0 leaves it
    int lumaWaver;  // every other pixel of the stroke this much darker in every channel
    bool completed;
  } cases[] = {{"over dark ground", 6, 250, 0, 0, true},
               {"over dark ground, its red wavering", 6, 250, 36, 0, true},
               {"over dark ground, its brightness wavering", 6, 250, 0, 20, true},
               {"over ground a glow lifts above dark", 36, 250, 0, 0, true},
               {"over bright ground", 180, 250, 0, 0, true},
               {"over bright ground, its red wavering", 180, 250, 36, 0, true},
               {"over bright ground, its brightness wavering", 180, 250, 0, 20, false},
               {"darker than the bright ground", 250, 180, 0, 0, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    RgbImage image(kW, kH, 3);
    std::fill(image.samples.begin(), image.samples.end(), c.ground);
    const WorkRectangle rect{1, 1, kW - 1, kH - 1};
    MarkMap marks;
    marks.rect = rect;
    marks.marked.assign(static_cast<size_t>(rect.area()), 0);
    const auto draw = [&](int x, int y, uint8_t value, bool marked, int redLess = 0) {
      std::fill_n(image.row(y) + x * 3, 3, value);
      image.row(y)[x * 3] = static_cast<uint8_t>(value - redLess);
      if (!marked) return;
      marks.marked[static_cast<size_t>(y - rect.y0) * rect.width() + (x - rect.x0)] = 1;
      ++marks.count;
    };
    // An upright bar with its shadow, as the module marks it: enough marks
    // for a line, within reach of the stroke's.
    for (int y = 2; y < kH - 4; ++y) {
      draw(14, y, c.stroke, true);
      draw(15, y + 1, 0, true);
    }
    for (int step = 0; step < kStrokeLength; ++step) {
      const int waver = step % 2;
      draw(kStrokeX + step, kStrokeY + step, static_cast<uint8_t>(c.stroke - waver * c.lumaWaver),
           step >= kStrokeLength - kMarkedPixels, waver * c.redWaver);
    }
    draw(kStrokeX + kStrokeLength, kStrokeY + kStrokeLength, 0, true);
    const RgbImage before = image;
    const LossyStage stage(BorderedGeometry(kW, kH), rect, kDefaultTolerance);
    stage.Finish(image, marks);
    // The stroke's first pixels, those the ring of its marks does not reach.
    for (int step = 0; step < kStrokeLength - kMarkedPixels - 1; ++step) {
      SCOPED_TRACE(step);
      const int x = kStrokeX + step, y = kStrokeY + step;
      const uint8_t *pixel = image.row(y) + x * 3;
      const bool marked =
          marks.marked[static_cast<size_t>(y - rect.y0) * rect.width() + (x - rect.x0)] != 0;
      EXPECT_EQ(marked, c.completed);
      if (c.completed) {
        for (int channel = 0; channel < 3; ++channel) EXPECT_NEAR(pixel[channel], c.ground, 34);
      } else if (step < kStrokeLength - kMarkedPixels - 2) {
        EXPECT_TRUE(std::equal(pixel, pixel + 3, before.row(y) + x * 3));
      }
    }
  }
}
}  // namespace
}  // namespace pelloran
