// The frame procedure: maxima rule, work rectangle, mask reset, return value.
#include <gtest/gtest.h>

#include "tests/module_host.h"
#include "tests/test_pixels.h"

namespace pelloran::test {
namespace {

void ExpectMaxima(const FILTER_DLL *table, std::array<int, 4> expected) {
  for (int i = 0; i < 4; ++i) EXPECT_EQ(table->track_e[i], expected[static_cast<size_t>(i)]) << i;
}

TEST(MaximaRule, ShippedMaximaAreLeftAlone) {
  ModuleHost host;
  TestFrame frame(640, 480, 640, 480);
  host.Run(frame);
  host.Run(frame);
  ExpectMaxima(host.table(), {1920, 1080, 1920, 1080});
  EXPECT_EQ(host.windowUpdateCalls, 0);
}

TEST(MaximaRule, AllOnesAreFittedToTheFrameOnce) {
  ModuleHost host;
  for (int i = 0; i < 4; ++i) host.table()->track_e[i] = 1;
  TestFrame frame(640, 480, 640, 480);

  host.Run(frame);
  ExpectMaxima(host.table(), {639, 479, 638, 478});
  ASSERT_EQ(host.windowUpdateCalls, 1);
  EXPECT_EQ(host.windowUpdateArgs[0], &host.filter());

  // Its result is ignored, and later frames (of any size) do not fire it again.
  host.updateAnswer = FALSE;
  TestFrame other(100, 50, 100, 50);
  host.Run(other);
  ExpectMaxima(host.table(), {639, 479, 638, 478});
  EXPECT_EQ(host.windowUpdateCalls, 1);
}

TEST(MaximaRule, TinyFrameWritesValuesUnclamped) {
  ModuleHost host;
  for (int i = 0; i < 4; ++i) host.table()->track_e[i] = 1;
  TestFrame frame(1, 2, 1, 2);
  host.Run(frame);
  ExpectMaxima(host.table(), {0, 1, -1, 0});
  EXPECT_EQ(host.windowUpdateCalls, 1);
}

TEST(MaximaRule, ThreeOnesAreNotEnough) {
  ModuleHost host;
  host.table()->track_e[0] = 1;
  host.table()->track_e[1] = 1;
  host.table()->track_e[2] = 1;
  TestFrame frame(64, 48, 64, 48);
  host.Run(frame);
  ExpectMaxima(host.table(), {1, 1, 1, 1080});
  EXPECT_EQ(host.windowUpdateCalls, 0);
}

TEST(WorkRectangle, DefaultsCoverTheSinglePixelAtOneOne) {
  // With the preview on, the border rings the rectangle and its inside is inverted.
  ModuleHost host;
  host.check = 1;
  TestFrame frame(4, 4, 4, 4, kG);
  host.Run(frame);
  const PIXEL_YC inverted = {static_cast<short>(4096 - kG.y), static_cast<short>(~kG.cb),
                             static_cast<short>(~kG.cr)};
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 4; ++column) {
      PIXEL_YC expected = kG;
      if (row <= 2 && column <= 2) expected = kK;
      if (row == 1 && column == 1) expected = inverted;
      EXPECT_EQ(frame.edit(column, row), expected) << column << "," << row;
    }
  }
}

TEST(WorkRectangle, RightEdgeIsClippedToTheLastColumnButOne) {
  ModuleHost host;
  host.track = {10, 1, 1920, 1};
  TestFrame frame(640, 4, 640, 4, kG);
  // A shadowed pixel at column 638 is text; column 639 is never a starting pixel.
  frame.edit(638, 1) = kT;
  frame.edit(639, 2) = kK;
  frame.edit(639, 1) = kU;
  host.Run(frame);
  EXPECT_EQ(frame.mask(638, 1), kMark);
  EXPECT_EQ(frame.mask(639, 2), kMark);
  EXPECT_EQ(frame.mask(639, 1), kK);
  EXPECT_EQ(frame.edit(639, 1), kU);
  EXPECT_NE(frame.edit(638, 1), kT);
}

struct EmptyCase {
  const char *name;
  int w, h, maxW, maxH;
  std::array<int, 4> track;
};

void PrintTo(const EmptyCase &c, std::ostream *os) { *os << c.name; }

class EmptyRectangle : public ::testing::TestWithParam<EmptyCase> {};

TEST_P(EmptyRectangle, ChangesNoPixelAndStillResetsTheMask) {
  const EmptyCase &c = GetParam();
  ModuleHost host;
  host.track = c.track;
  TestFrame frame(c.w, c.h, c.maxW, c.maxH, kT);
  // Shadows everywhere: any pixel processed would be marked.
  for (int row = 0; row < c.h; ++row) {
    for (int column = 0; column < c.w; ++column) {
      if ((row + column) % 2 == 0) frame.edit(column, row) = kK;
    }
  }
  const auto before = frame.EditCopy();
  EXPECT_EQ(host.Run(frame), TRUE);
  EXPECT_EQ(frame.EditCopy(), before);
  for (const PIXEL_YC &p : frame.MaskCopy()) ASSERT_EQ(p, kK);
}

const EmptyCase kEmptyCases[] = {
    {"OriginRightOfFrame", 640, 8, 640, 8, {700, 1, 10, 5}},
    {"OriginBelowFrame", 16, 8, 16, 8, {1, 9, 10, 5}},
    {"OriginOnLastColumnButOne", 16, 8, 16, 8, {15, 1, 10, 5}},
    {"OriginBeyondSpareColumns", 16, 8, 20, 10, {1920, 1080, 1920, 1080}},
    {"NarrowFrame", 2, 8, 4, 8, {1, 1, 5, 5}},
    {"LowFrame", 8, 2, 8, 3, {1, 1, 5, 5}},
    {"EmptyFrame", 0, 0, 0, 0, {1, 1, 1, 1}},
    {"ZeroWidthBuffer", 0, 4, 0, 4, {1, 1, 1, 1}},
};

INSTANTIATE_TEST_SUITE_P(Cases, EmptyRectangle, ::testing::ValuesIn(kEmptyCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(MaskReset, CoversTheWholeBufferWithOnlyMarksLeft) {
  ModuleHost host;
  host.track = {1, 1, 4, 4};
  TestFrame frame(6, 6, 9, 11, kG);  // spare columns and rows, scratch full of mark values
  frame.edit(2, 2) = kT;
  frame.edit(3, 3) = kK;
  host.Run(frame);
  for (int row = 0; row < 11; ++row) {
    for (int column = 0; column < 9; ++column) {
      const bool marked = (column == 2 && row == 2) || (column == 3 && row == 3);
      EXPECT_EQ(frame.mask(column, row), marked ? kMark : kK) << column << "," << row;
    }
  }
}

TEST(MaskReset, NothingCarriesOverBetweenFrames) {
  ModuleHost host;
  host.track = {1, 1, 4, 4};
  TestFrame first(6, 6, 6, 6, kG);
  first.edit(2, 2) = kT;
  first.edit(3, 3) = kK;
  host.Run(first);

  // Same buffers, new content: the earlier marks must not fill anything.
  for (int64_t i = 0; i < first.capacity(); ++i) first.editBuffer()[i] = kG;
  host.Run(first);
  for (int64_t i = 0; i < first.capacity(); ++i) {
    EXPECT_EQ(first.editBuffer()[i], kG);
    EXPECT_EQ(first.maskBuffer()[i], kK);
  }
}

TEST(FrameProc, ErasesALoneShadowedGlyphPixelAndItsShadow) {
  // The traced frame: 640 x 480, rectangle from (10, 300), 400 x 170, saving.
  ModuleHost host;
  host.track = {10, 300, 400, 170};
  host.check = 1;
  host.savingAnswer = TRUE;
  TestFrame frame(640, 480, 640, 480, kG);
  frame.edit(20, 310) = kT;
  frame.edit(21, 311) = kK;
  EXPECT_EQ(host.Run(frame), TRUE);
  // Glyph: seven background neighbours (the marked shadow is left out).
  EXPECT_EQ(frame.edit(20, 310), kG);
  // Shadow: eight neighbours, the glyph's new value among them.
  EXPECT_EQ(frame.edit(21, 311), kG);
  EXPECT_EQ(host.isSavingCalls, 1);
}

}  // namespace
}  // namespace pelloran::test
