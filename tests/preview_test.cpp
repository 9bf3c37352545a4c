// The range preview: its gate, its border and its inversion.
#include <gtest/gtest.h>

#include <functional>

#include "tests/module_host.h"
#include "tests/test_pixels.h"

namespace pelloran::test {
namespace {

PIXEL_YC Inverse(PIXEL_YC p) {
  return PIXEL_YC{static_cast<short>(static_cast<unsigned short>(4096 - p.y)),
                  static_cast<short>(-p.cb - 1), static_cast<short>(-p.cr - 1)};
}

// A frame where every pixel differs, so a wrong write anywhere shows.
void FillDistinct(TestFrame &frame) {
  for (int row = 0; row < frame.maxH(); ++row) {
    for (int column = 0; column < frame.maxW(); ++column) {
      frame.edit(column, row) = PIXEL_YC{static_cast<short>(100 + row * 64 + column),
                                         static_cast<short>(column - row), 7};
    }
  }
}

TEST(PreviewGate, CheckBoxOffAsksNothingAndDrawsNothing) {
  ModuleHost host;
  host.track = {2, 2, 3, 2};
  TestFrame frame(7, 6, 7, 6);
  FillDistinct(frame);
  const auto before = frame.EditCopy();
  host.Run(frame);
  EXPECT_EQ(host.isSavingCalls, 0);
  EXPECT_EQ(frame.EditCopy(), before);
}

TEST(PreviewGate, SavingHostGetsTheErasureAlone) {
  ModuleHost host;
  host.track = {2, 2, 3, 2};
  host.check = 7;  // any nonzero value is on
  host.savingAnswer = 5;
  TestFrame frame(7, 6, 7, 6);
  FillDistinct(frame);
  const auto before = frame.EditCopy();
  host.Run(frame);
  ASSERT_EQ(host.isSavingCalls, 1);
  EXPECT_EQ(host.isSavingArgs[0], host.editp());
  EXPECT_EQ(frame.EditCopy(), before);
}

struct PreviewCase {
  const char *name;
  int w, h, maxW, maxH;
  std::array<int, 4> track;
  // Which pixels end up black and which inverted; all others unchanged.
  std::function<bool(int column, int row)> black;
  std::function<bool(int column, int row)> inverted;
};

void PrintTo(const PreviewCase &c, std::ostream *os) { *os << c.name; }

bool Between(int value, int low, int high) { return value >= low && value <= high; }
bool Nowhere(int, int) { return false; }

const PreviewCase kCases[] = {
    // x0 = 2, y0 = 2, x1 = 5, y1 = 4.
    {"BorderAndInside",
     7,
     6,
     7,
     6,
     {2, 2, 3, 2},
     [](int c, int r) {
       return ((c == 1 || c == 5) && Between(r, 1, 4)) || ((r == 1 || r == 4) && Between(c, 1, 5));
     },
     [](int c, int r) { return Between(c, 2, 4) && Between(r, 2, 3); }},
    // x0 = x1 = w - 1: a black bar two pixels wide.
    {"ZeroWidthAtRightEdge",
     8,
     8,
     8,
     8,
     {7, 2, 5, 3},
     [](int c, int r) {
       return (Between(c, 6, 7) && Between(r, 1, 5)) || ((r == 1 || r == 5) && Between(c, 6, 7));
     },
     Nowhere},
    // x0 = w: the single last column.
    {"OriginOnRightEdge",
     8,
     8,
     8,
     8,
     {8, 2, 5, 3},
     [](int c, int r) { return c == 7 && Between(r, 1, 5); },
     Nowhere},
    {"ZeroHeightAtBottomEdge",
     8,
     8,
     8,
     8,
     {2, 7, 3, 5},
     [](int c, int r) { return Between(r, 6, 7) && Between(c, 1, 5); },
     Nowhere},
    {"OriginOnBottomEdge",
     8,
     8,
     8,
     8,
     {2, 8, 3, 5},
     [](int c, int r) { return r == 7 && Between(c, 1, 5); },
     Nowhere},
    // The left side would fall in a spare column (or past the buffer): only the right side is
    // drawn.
    {"OriginInSpareColumn",
     8,
     8,
     10,
     9,
     {9, 2, 5, 3},
     [](int c, int r) { return c == 7 && Between(r, 1, 5); },
     Nowhere},
    {"OriginFarBeyondBuffer",
     8,
     8,
     8,
     8,
     {1920, 2, 5, 3},
     [](int c, int r) { return c == 7 && Between(r, 1, 5); },
     Nowhere},
    {"OriginBelowBuffer",
     8,
     8,
     8,
     8,
     {2, 1080, 3, 5},
     [](int c, int r) { return r == 7 && Between(c, 1, 5); },
     Nowhere},
    // Both sides that remain start beyond the frame, so no step has a range.
    {"OriginBeyondBothEdges", 8, 8, 8, 8, {1920, 1080, 1920, 1080}, Nowhere, Nowhere},
    // Whole frame: the border is the frame's outermost ring.
    {"WholeFrame",
     6,
     5,
     6,
     5,
     {1, 1, 1920, 1080},
     [](int c, int r) { return c == 0 || c == 5 || r == 0 || r == 4; },
     [](int c, int r) { return Between(c, 1, 4) && Between(r, 1, 3); }},
};

class Preview : public ::testing::TestWithParam<PreviewCase> {};

TEST_P(Preview, DrawsBorderAndInvertsInside) {
  const PreviewCase &c = GetParam();
  ModuleHost host;
  host.track = c.track;
  host.check = 1;
  TestFrame frame(c.w, c.h, c.maxW, c.maxH);
  FillDistinct(frame);
  const auto before = frame.EditCopy();
  host.Run(frame);
  EXPECT_EQ(host.isSavingCalls, 1);
  for (int row = 0; row < c.maxH; ++row) {
    for (int column = 0; column < c.maxW; ++column) {
      const PIXEL_YC original = before[static_cast<size_t>(row * c.maxW + column)];
      const bool inFrame = column < c.w && row < c.h;
      PIXEL_YC expected = original;
      if (inFrame && c.black(column, row)) expected = kK;
      if (inFrame && c.inverted(column, row)) expected = Inverse(original);
      EXPECT_EQ(frame.edit(column, row), expected) << "column " << column << ", row " << row;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Preview, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(PreviewInverse, WrapsInSixteenBits) {
  struct Case {
    PIXEL_YC in, out;
  };
  const Case cases[] = {
      {{4096, 0, 0}, {0, -1, -1}},
      {{0, -2048, 2047}, {4096, 2047, -2048}},
      {{-32768, 0, 0}, {-28672, -1, -1}},
      {{-28673, 32767, -32768}, {-32767, -32768, 32767}},
  };
  for (const Case &c : cases) {
    ModuleHost host;
    host.check = 1;
    TestFrame frame(3, 3, 3, 3, c.in);  // the rectangle is the one pixel (1, 1)
    host.Run(frame);
    EXPECT_EQ(frame.edit(1, 1), c.out) << "inverse of " << c.in;
  }
}

}  // namespace
}  // namespace pelloran::test
