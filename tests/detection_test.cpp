// Which pixels the module marks, read from the mask buffer after a call.
#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

#include "tests/module_host.h"
#include "tests/test_pixels.h"

namespace pelloran::test {
namespace {

// One detection scenario: the frame size, the buffer size (maxW is the row stride), the four track
// values (x, y, w, h), the pixels written over the kG background, and exactly the buffer positions
// whose mask must hold kMark afterwards.
struct DetectionCase {
  const char *name;
  int w, h, maxW, maxH;
  std::array<int, 4> track;
  std::vector<Placed> pixels;  // positions are in buffer coordinates (spare columns allowed)
  std::vector<Position> marked;
};

// gtest prints a failing parameter through this, so only the case name appears.
void PrintTo(const DetectionCase &c, std::ostream *os) { *os << c.name; }

// Places value at (i, i) for each i from from to to, inclusive; Diagonal(kT, 1, 13) gives the 13
// pixels (1, 1) through (13, 13).
std::vector<Placed> Diagonal(PIXEL_YC value, int from, int to) {
  std::vector<Placed> placed;
  for (int i = from; i <= to; ++i) placed.push_back({i, i, value});
  return placed;
}

// a is taken by value, so the caller's vector is left unchanged. The test writes pixels in list
// order, so an entry of b at the same position as one in a wins.
std::vector<Placed> Concat(std::vector<Placed> a, const std::vector<Placed> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// `count` pixels along the diagonal by index from (column, row): past a row's end the
// run goes on at the start of the row after the next.
std::vector<Placed> RunByIndex(PIXEL_YC value, int column, int row, int maxW, int count) {
  std::vector<Placed> placed;
  for (int n = 0; n < count; ++n) {
    // A step of maxW + 1 is one row down and one column right in the flat buffer, so moving past
    // the last column wraps the run. With maxW 16 from (14, 3): index 62 is (14, 3), 79 is (15,
    // 4), and 96 is (0, 6). The thirteenth pixel, at index 266, is (10, 16).
    const int index = row * maxW + column + n * (maxW + 1);
    placed.push_back({index % maxW, index / maxW, value});
  }
  return placed;
}

std::vector<Position> DiagonalPositions(int from, int to) {
  std::vector<Position> positions;
  for (int i = from; i <= to; ++i) positions.push_back({i, i});
  return positions;
}

// Columns 6 and 7 lie past w = 6 but inside maxW = 8: the spare columns that the frame does not
// show.
std::vector<Placed> SpareColumnsBlack() {
  std::vector<Placed> placed;
  for (int row = 0; row < 8; ++row) {
    placed.push_back({6, row, kK});
    placed.push_back({7, row, kK});
  }
  return placed;
}

// Column c gives rows 1 through c + 1, so there are 2 + 3 + 4 + 5 = 14 positions, which
// SpareColumnsAllBlack expects to be marked.
std::vector<Position> UpperTriangle() {
  std::vector<Position> positions;
  for (int column = 1; column <= 4; ++column) {
    for (int row = 1; row <= column + 1; ++row) positions.push_back({column, row});
  }
  return positions;
}

// Track values: x = 1, y = 1, and a 4 x 4 rectangle for the 6 x 6 frames, or 18 x 18 for the 20 x
// 20 ones.
const std::array<int, 4> kS = {1, 1, 4, 4};
const std::array<int, 4> kL = {1, 1, 18, 18};

// In these cases a start pixel is marked only when black is reached within 13 diagonal steps:
// after a run of 13, all 14 positions are marked, but after a run of 14 the first pixel is
// dropped. In RunOf13PastTheRowEnd the black end at (11, 17) is index 266 + 17 = 283. A black end
// lying outside the rectangle, in a spare column, or in a spare row still counts, but one past the
// buffer does not. An origin beyond the frame marks nothing.
const DetectionCase kCases[] = {
    {"OneGlyphPixel", 6, 6, 6, 6, kS, {{2, 2, kT}, {3, 3, kK}}, {{2, 2}, {3, 3}}},
    {"VerticalStroke",
     6,
     6,
     6,
     6,
     kS,
     {{2, 1, kT}, {2, 2, kT}, {2, 3, kT}, {3, 2, kK}, {3, 3, kK}, {3, 4, kK}},
     {{2, 1}, {2, 2}, {2, 3}, {3, 2}, {3, 3}, {3, 4}}},
    {"HorizontalStroke",
     6,
     6,
     6,
     6,
     kS,
     {{1, 2, kT}, {2, 2, kT}, {3, 2, kT}, {2, 3, kK}, {3, 3, kK}, {4, 3, kK}},
     {{1, 2}, {2, 2}, {3, 2}, {2, 3}, {3, 3}, {4, 3}}},
    {"DiagonalRunOf13", 20, 20, 20, 20, kL, Concat(Diagonal(kT, 1, 13), {{14, 14, kK}}),
     DiagonalPositions(1, 14)},
    {"DiagonalRunOf14", 20, 20, 20, 20, kL, Concat(Diagonal(kT, 1, 14), {{15, 15, kK}}),
     DiagonalPositions(2, 15)},
    {"TwoColours", 6, 6, 6, 6, kS, {{1, 1, kT}, {2, 2, kU}, {3, 3, kK}}, {{2, 2}, {3, 3}}},
    {"ZeroLumaStartIsNotBlack", 6, 6, 6, 6, kS, {{2, 2, kZ}, {3, 3, kK}}, {{2, 2}, {3, 3}}},
    {"ZeroLumaEndIsNotBlack", 6, 6, 6, 6, kS, {{2, 2, kT}, {3, 3, kZ}}, {}},
    {"ShadowMarkOutsideRectangle",
     8,
     8,
     8,
     8,
     {1, 1, 3, 4},
     {{3, 2, kT}, {4, 3, kK}, {2, 4, kT}, {3, 5, kK}},
     {{3, 2}, {4, 3}, {2, 4}, {3, 5}}},
    {"UpLeftNeighbourOutsideRectangle", 6, 6, 6, 6, {2, 2, 3, 3}, {{1, 1, kT}, {2, 2, kK}}, {}},
    {"EndPixelInSpareColumn",
     6,
     8,
     8,
     8,
     {1, 1, 5, 6},
     {{4, 1, kT}, {5, 2, kT}, {6, 3, kK}},
     {{4, 1}}},
    {"SpareColumnNotBlack", 6, 8, 8, 8, {1, 1, 5, 6}, {{4, 1, kT}, {5, 2, kT}}, {}},
    {"SpareColumnsAllBlack", 6, 8, 8, 8, {1, 1, 5, 6}, SpareColumnsBlack(), UpperTriangle()},
    {"RunIntoNextRow", 6, 8, 6, 8, {1, 1, 5, 6}, {{4, 1, kT}, {5, 2, kT}, {0, 4, kK}}, {{4, 1}}},
    // Runs of 13 from the rectangle's right edge end at the start of a row 14 rows down.
    {"RunOf13PastTheRowEnd",
     16,
     20,
     16,
     20,
     {10, 1, 6, 3},
     Concat(RunByIndex(kT, 14, 3, 16, 13), {{11, 17, kK}}),
     {{14, 3}}},
    {"RunOf14PastTheRowEnd",
     16,
     20,
     16,
     20,
     {10, 1, 6, 3},
     Concat(RunByIndex(kT, 14, 2, 16, 14), {{12, 17, kK}}),
     {}},
    {"RunOf13IntoTheLeftColumns",
     40,
     20,
     40,
     20,
     {30, 1, 8, 2},
     Concat(RunByIndex(kT, 37, 1, 40, 13), {{10, 15, kK}}),
     {{37, 1}}},
    // A wide frame, whose pass keeps count only near black: the run from the last columns
    // ends in black at the start of a row far below.
    {"RunPastTheRowEndInWideFrame",
     300,
     20,
     300,
     20,
     {1, 1, 300, 20},
     Concat(RunByIndex(kT, 295, 5, 300, 8), {{3, 14, kK}}),
     {{295, 5}, {296, 6}, {297, 7}, {298, 8}, {1, 12}, {2, 13}, {3, 14}}},
    {"EndPixelBeyondBuffer", 6, 6, 6, 6, kS, {{2, 4, kT}, {3, 5, kT}}, {}},
    {"EndPixelInSpareRow", 6, 6, 6, 7, kS, {{2, 4, kT}, {3, 5, kT}, {4, 6, kK}}, {{2, 4}}},
    {"EndPixelIsLastOfBuffer",
     6,
     6,
     6,
     6,
     kS,
     {{3, 3, kT}, {4, 4, kT}, {5, 5, kK}},
     {{3, 3}, {4, 4}, {5, 5}}},
    {"EmptyRectangle", 6, 6, 6, 6, {5, 1, 4, 4}, {{2, 2, kT}, {3, 3, kK}}, {}},
    {"OriginBeyondFrame", 6, 6, 6, 6, {1920, 1080, 1920, 1080}, {{2, 2, kT}, {3, 3, kK}}, {}},
};

// A parameterized fixture with no state of its own; every case gets a new ModuleHost.
class Detection : public ::testing::TestWithParam<DetectionCase> {};

TEST_P(Detection, MarksExactlyTheExpectedPixels) {
  const DetectionCase &c = GetParam();
  ModuleHost host;
  host.track = c.track;
  // The whole buffer, spare columns and rows included, starts as kG, and the case's pixels are
  // then written over it.
  TestFrame frame(c.w, c.h, c.maxW, c.maxH, kG);
  for (const Placed &p : c.pixels) frame.edit(p.column, p.row) = p.value;

  // ASSERT is used because a failed run would make the mask check below meaningless.
  ASSERT_EQ(host.Run(frame), TRUE);

  std::set<std::pair<int, int>> expected;
  for (const Position &p : c.marked) expected.insert({p.column, p.row});
  // Every buffer position is checked, not just the frame. An unmarked position must read kK even
  // though TestFrame fills the scratch buffer with other values, so the run must reset the whole
  // mask.
  for (int row = 0; row < c.maxH; ++row) {
    for (int column = 0; column < c.maxW; ++column) {
      const bool shouldMark = expected.count({column, row}) > 0;
      EXPECT_EQ(frame.mask(column, row), shouldMark ? kMark : kK)
          << "mask at column " << column << ", row " << row;
    }
  }
}

// Names each instance after its case; gtest needs these names to be unique and to use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Detection, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelloran::test
