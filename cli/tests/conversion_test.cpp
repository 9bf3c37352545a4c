// The RGB <-> PIXEL_YC conversion and the host's buffers.
#include <cmath>

#include "cli/host/frame_buffers.h"
#include "cli/host/yc_convert.h"
#include "cli/tests/cli_test_support.h"
#include "gtest/gtest.h"
#include "tests/test_pixels.h"

namespace pelloran {
namespace {

constexpr int kLevels = 256;

// Every 8-bit colour: in range, back unchanged (hence no two share a value),
// and never the spare value that pads the buffers.
TEST(Conversion, EveryRgbColourComesBackExactly) {
  int64_t failures = 0;
  for (int r = 0; r < kLevels; ++r) {
    for (int g = 0; g < kLevels; ++g) {
      for (int b = 0; b < kLevels; ++b) {
        const Rgb8 rgb{static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(b)};
        const PIXEL_YC yc = RgbToYc(rgb);
        const Rgb8 back = YcToRgb(yc);
        const bool inRange = yc.y >= 0 && yc.y <= 4096 && yc.cb >= -2048 && yc.cb <= 2048 &&
                             yc.cr >= -2048 && yc.cr <= 2048;
        const bool same = back.r == rgb.r && back.g == rgb.g && back.b == rgb.b;
        if ((!inRange || !same || yc == kSparePixel) && failures++ < 5) {
          ADD_FAILURE() << "RGB (" << r << ", " << g << ", " << b << ") -> " << yc << " -> ("
                        << int{back.r} << ", " << int{back.g} << ", " << int{back.b} << ")";
        }
      }
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST(Conversion, AnchorsOfTheScale) {
  EXPECT_EQ(RgbToYc(Rgb8{0, 0, 0}), (PIXEL_YC{0, 0, 0}));
  EXPECT_EQ(RgbToYc(Rgb8{255, 255, 255}), (PIXEL_YC{4096, 0, 0}));
  EXPECT_EQ(RgbToYc(Rgb8{0, 0, 255}).cb, 2048);
  EXPECT_EQ(RgbToYc(Rgb8{255, 0, 0}).cr, 2048);
  EXPECT_EQ(RgbToYc(Rgb8{255, 255, 0}).cb, -2048);
  EXPECT_EQ(RgbToYc(Rgb8{0, 255, 255}).cr, -2048);
}

// Values the filter computed (fills, inverted previews) are no image of an
// 8-bit colour; they must round to the nearest colour and clamp, over the
// whole 16-bit range.
TEST(Conversion, AnyYcValueRoundsAndClamps) {
  const auto expected = [](double value) {
    return static_cast<int>(std::clamp(std::floor(value + 0.5), 0.0, 255.0));
  };
  constexpr int kStep = 97;
  int64_t failures = 0;
  for (int y = -32768; y <= 32767; y += kStep) {
    for (int cb = -32768; cb <= 32767; cb += kStep * 5) {
      for (int cr = -32768; cr <= 32767; cr += kStep * 13) {
        const PIXEL_YC yc{static_cast<short>(y), static_cast<short>(cb), static_cast<short>(cr)};
        const Rgb8 rgb = YcToRgb(yc);
        const double scale = 255.0 / 4096.0;
        const double r = scale * (y + 1.402 * cr);
        const double g = scale * (y - (0.202008 * cb + 0.419198 * cr) / 0.587);
        const double b = scale * (y + 1.772 * cb);
        // Exact halves may round either way in double arithmetic; allow them.
        const auto near = [&](int got, double want) {
          return got == expected(want) || std::abs(std::abs(want - std::floor(want)) - 0.5) < 1e-6;
        };
        if ((!near(rgb.r, r) || !near(rgb.g, g) || !near(rgb.b, b)) && failures++ < 5) {
          ADD_FAILURE() << yc << " -> (" << int{rgb.r} << ", " << int{rgb.g} << ", " << int{rgb.b}
                        << "), expected about (" << r << ", " << g << ", " << b << ")";
        }
      }
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST(FrameBuffers, GeometryLeavesSpareColumnsAndRows) {
  const struct {
    int w, h, maxW, maxH;
  } cases[] = {{1, 1, 16, 16},
               {15, 15, 16, 16},
               {16, 16, 32, 32},
               {640, 480, 656, 496},
               {1920, 1080, 1936, 1088}};
  for (const auto &c : cases) {
    const FrameGeometry geometry = PaddedGeometry(c.w, c.h);
    EXPECT_EQ(geometry.maxW, c.maxW) << c.w << "x" << c.h;
    EXPECT_EQ(geometry.maxH, c.maxH) << c.w << "x" << c.h;
  }
}

TEST(FrameBuffers, SparePixelsAreFilledAndAlphaSurvives) {
  RgbImage image = cli_test::TextPicture(21, 13, 4, 0);
  const FrameGeometry geometry = PaddedGeometry(image.width, image.height);
  std::vector<PIXEL_YC> buffer(static_cast<size_t>(geometry.capacity()), PIXEL_YC{1, 2, 3});
  ImageToYc(image, geometry, buffer.data());
  for (int row = 0; row < geometry.maxH; ++row) {
    for (int column = 0; column < geometry.maxW; ++column) {
      if (row < geometry.h && column < geometry.w) continue;
      ASSERT_EQ(buffer[static_cast<size_t>(row * geometry.maxW + column)], kSparePixel)
          << "column " << column << ", row " << row;
    }
  }
  RgbImage back(image.width, image.height, 4);
  for (size_t i = 3; i < back.samples.size(); i += 4) back.samples[i] = image.samples[i];
  YcToImage(buffer.data(), geometry, back);
  EXPECT_TRUE(cli_test::SameImage(image, back));
}

}  // namespace
}  // namespace pelloran
