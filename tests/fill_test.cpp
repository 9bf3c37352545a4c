// The fill pass on hand-made masks, driven directly.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "eraser/eraser.h"
#include "tests/guarded_pixels.h"
#include "tests/reference.h"
#include "tests/test_pixels.h"

namespace pelloran::test {
namespace {

// The buffer is 6 x 6 with no spare columns or rows, so the stride equals the width.
constexpr int kSize = 6;

struct Expected {
  int column;
  int row;
  PIXEL_YC value;
};

// rect goes straight to FillMarkedPixels, and its right and bottom ends are exclusive: {1, 1, 3,
// 3} covers columns 1 and 2 and rows 1 and 2.
struct FillCase {
  const char *name;
  WorkRect rect;
  PIXEL_YC background;
  std::vector<Placed> pixels;
  std::vector<Position> marks;
  std::vector<Placed> maskValues;  // other values written into the mask
  std::vector<Expected> expected;  // pixels that must hold these values afterwards
};

void PrintTo(const FillCase &c, std::ostream *os) { *os << c.name; }

// Eight neighbours with y 1..8, cb -1..-8, cr 7: means 4 (4.5), -4 (-4.5 toward zero), 7.
std::vector<Placed> EightDistinctNeighbours() {
  // The centre (2, 2) holds 999s; it is the marked pixel, so it must be overwritten and must not
  // enter the mean.
  return {{1, 1, {1, -1, 7}}, {2, 1, {2, -2, 7}}, {3, 1, {3, -3, 7}},
          {1, 2, {4, -4, 7}}, {3, 2, {5, -5, 7}}, {1, 3, {6, -6, 7}},
          {2, 3, {7, -7, 7}}, {3, 3, {8, -8, 7}}, {2, 2, {999, 999, 999}}};
}

// This covers columns and rows 1 through 4, leaving the one-pixel ring of the 6 x 6 buffer outside
// it.
const WorkRect kWhole = {1, 1, 5, 5};

// These cases show that a marked neighbour that comes later in raster order is left out, while
// earlier ones are read whether they were filled or not. For FourLaterMarks the y mean is (40 + 41
// + 42 + 43) / 4 = 41, and the cb mean is -9 / 4, which truncates to -2. For NearMarks the y mean
// is (6 * 8 + 16 + 24) / 8 = 11. In MarksOutsideRectangle, (3, 1) is read unfilled and (3, 3) is
// skipped, giving (6 * 7 + 63) / 7 = 15. In the all-minimum case, the sum of eight -32768s lies
// outside the 16-bit range.
const FillCase kCases[] = {
    {"SingleMarkTakesMeanOfEight",
     kWhole,
     {10, 10, 10},
     EightDistinctNeighbours(),
     {{2, 2}},
     {},
     {{2, 2, {4, -4, 7}}}},
    {"SideBySideLeftSkipsRightRightUsesNewLeft",
     kWhole,
     {14, -14, 5},
     {{2, 2, {1000, 1000, 1000}}, {3, 2, {1000, 1000, 1000}}},
     {{2, 2}, {3, 2}},
     {},
     {{2, 2, {14, -14, 5}}, {3, 2, {14, -14, 5}}}},
    {"FourLaterMarksLeaveFourEarlierNeighbours",
     kWhole,
     {500, 500, 500},
     {{1, 1, {40, -1, 0}}, {2, 1, {41, -2, 0}}, {3, 1, {42, -3, 0}}, {1, 2, {43, -3, 0}}},
     {{2, 2}, {3, 2}, {1, 3}, {2, 3}, {3, 3}},
     {},
     {{2, 2, {41, -2, 0}}}},
    {"NegativeSumOverSixTruncatesToZero",
     kWhole,
     {0, 0, 0},
     {{1, 1, {6, -1, 5}},
      {2, 1, {6, -1, 5}},
      {3, 1, {6, -1, 5}},
      {1, 2, {6, 0, -10}},
      {1, 3, {6, 0, 0}},
      {3, 3, {6, 0, -1}},
      {2, 2, {77, 77, 77}}},
     {{2, 2}, {3, 2}, {2, 3}},
     {},
     {{2, 2, {6, 0, 0}}}},
    {"NearMarksAreNotMarks",
     kWhole,
     {8, 8, 8},
     {{3, 2, {16, 16, 16}}, {2, 3, {24, 24, 24}}, {2, 2, {0, 0, 0}}},
     {{2, 2}},
     {{3, 2, {4096, 0, 1}}, {2, 3, {4095, 0, 0}}},
     {{2, 2, {11, 11, 11}}, {3, 2, {16, 16, 16}}, {2, 3, {24, 24, 24}}}},
    {"AllMinimumStaysMinimum",
     kWhole,
     {-32768, -32768, -32768},
     {{2, 2, {1, 1, 1}}},
     {{2, 2}},
     {},
     {{2, 2, {-32768, -32768, -32768}}}},
    {"AllMaximumStaysMaximum",
     kWhole,
     {32767, 32767, 32767},
     {{2, 2, {1, 1, 1}}},
     {{2, 2}},
     {},
     {{2, 2, {32767, 32767, 32767}}}},
    // Rectangle columns 1..2, rows 1..2: (3, 1) and (3, 3) lie outside it.
    {"MarksOutsideRectangleAreReadNotFilled",
     {1, 1, 3, 3},
     {7, 7, 7},
     {{3, 1, {63, 63, 63}}, {3, 3, {1000, 1000, 1000}}, {2, 2, {0, 0, 0}}},
     {{2, 2}, {3, 1}, {3, 3}},
     {},
     {{2, 2, {15, 15, 15}}, {3, 1, {63, 63, 63}}, {3, 3, {1000, 1000, 1000}}}},
    {"EmptyRectangleChangesNothing",
     {3, 1, 3, 5},
     {7, 7, 7},
     {{3, 2, {1, 1, 1}}},
     {{3, 2}},
     {},
     {{3, 2, {1, 1, 1}}}},
};

class Fill : public ::testing::TestWithParam<FillCase> {};

TEST_P(Fill, RewritesMarkedPixelsInRasterOrder) {
  const FillCase &c = GetParam();
  // The buffers are guarded at their end, so any read or write past the last pixel faults.
  GuardedPixels edit(kSize * kSize);
  GuardedPixels mask(kSize * kSize);
  for (int i = 0; i < kSize * kSize; ++i) {
    edit[i] = c.background;
    mask[i] = kK;
  }
  for (const Placed &p : c.pixels) edit[p.row * kSize + p.column] = p.value;
  for (const Position &p : c.marks) mask[p.row * kSize + p.column] = kMark;
  // Other mask values are written after the marks, so they override any mark at the same position.
  for (const Placed &p : c.maskValues) mask[p.row * kSize + p.column] = p.value;
  // The mask is copied before the call, so the test can prove afterwards that the fill left it
  // unchanged.
  const std::vector<PIXEL_YC> maskBefore(mask.data(), mask.data() + kSize * kSize);

  FILTER_PROC_INFO info{};
  info.ycp_edit = edit.data();
  info.ycp_temp = mask.data();
  info.w = info.h = info.max_w = info.max_h = kSize;
  // FillMarkedPixels is called without the frame procedure, so the mask is exactly what the test
  // wrote, with no reset.
  FillMarkedPixels(info, c.rect);

  for (const Expected &e : c.expected) {
    EXPECT_EQ(edit[e.row * kSize + e.column], e.value) << e.column << "," << e.row;
  }
  // The mask is only read.
  EXPECT_EQ(std::vector<PIXEL_YC>(mask.data(), mask.data() + kSize * kSize), maskBefore);
}

INSTANTIATE_TEST_SUITE_P(Cases, Fill, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Masks from sparse to nearly full, in buffers from three pixels wide, against the
// reference fill: dense stretches are filled several rows at a time, and buffers this
// narrow make those rows reach from the buffer's first pixel to its last.
TEST(FillRandomMasks, MatchTheReferenceFill) {
  // The fixed seed makes the 3000 cases the same on every run.
  std::mt19937 random(8);
  auto between = [&random](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
  };
  const double markShares[] = {0.05, 0.4, 0.8, 1.0};
  for (int i = 0; i < 3000; ++i) {
    ReferenceInput in;
    // Every third case is at most 8 pixels wide, which gives the narrow buffers the comment above
    // describes.
    in.w = between(3, i % 3 == 0 ? 8 : 60);
    in.h = between(3, 40);
    // There are 0 to 6 spare columns (a product of two draws) and 0 to 2 spare rows.
    in.maxW = in.w + between(0, 2) * between(0, 3);
    in.maxH = in.h + between(0, 2);
    const int x0 = between(1, in.w - 2);
    const int y0 = between(1, in.h - 2);
    // The width is at most w - 1 - x0, so the rectangle ends at least one column inside the frame;
    // with w = 3, x0 must be 1 and the width 1. Rows follow the same rule.
    in.track = {x0, y0, between(1, in.w - 1 - x0), between(1, in.h - 1 - y0)};
    // The product is taken in 64 bits, so it cannot overflow int.
    const int64_t capacity = int64_t{in.maxW} * in.maxH;

    // The guard edge alternates between cases, so overruns past either end of the buffers fault.
    const GuardedEdge edge = i % 2 == 0 ? GuardedEdge::kEnd : GuardedEdge::kStart;
    GuardedPixels edit(capacity, edge);
    GuardedPixels mask(capacity, edge);
    std::bernoulli_distribution marked(markShares[i % 4]);
    // Every fifth case draws channels from the full 16-bit range, so sums at the extremes are
    // exercised.
    std::uniform_int_distribution<int> channel(i % 5 == 0 ? -32768 : -2048,
                                               i % 5 == 0 ? 32767 : 4096);
    in.edit.resize(static_cast<size_t>(capacity));
    std::vector<PIXEL_YC> marks(static_cast<size_t>(capacity));
    for (int64_t p = 0; p < capacity; ++p) {
      edit[p] = in.edit[static_cast<size_t>(p)] =
          PIXEL_YC{static_cast<short>(channel(random)), static_cast<short>(channel(random)),
                   static_cast<short>(channel(random))};
      mask[p] = marks[static_cast<size_t>(p)] = marked(random) ? kMark : kK;
    }

    FILTER_PROC_INFO info{};
    info.ycp_edit = edit.data();
    info.ycp_temp = mask.data();
    info.w = in.w;
    info.h = in.h;
    info.max_w = in.maxW;
    info.max_h = in.maxH;
    // The track values become a WorkRect with exclusive right and bottom ends.
    FillMarkedPixels(info, WorkRect{x0, y0, x0 + in.track[2], y0 + in.track[3]});
    // The assertion below expects ReferenceFill to leave its result in in.edit.
    ReferenceFill(in, marks);

    SCOPED_TRACE(::testing::Message() << "mask " << i << ": " << in.w << "x" << in.h << " in "
                                      << in.maxW << "x" << in.maxH);
    // ASSERT stops the test at the first mismatch, and the scoped trace names the case and its
    // sizes.
    ASSERT_EQ(std::vector<PIXEL_YC>(edit.data(), edit.data() + capacity), in.edit);
  }
}

}  // namespace
}  // namespace pelloran::test
