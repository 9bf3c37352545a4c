// The RGB <-> PIXEL_YC conversion and the host's buffers.
#include <cmath>

#include "cli/host/frame_buffers.h"
#include "cli/host/yc_convert.h"
#include "cli/tests/cli_test_support.h"
#include "cli/tests/each_vector_code.h"
#include "gtest/gtest.h"
#include "tests/test_pixels.h"

namespace pelloran {
namespace {

constexpr int kLevels = 256;

// Every 8-bit colour: in range, back unchanged (hence no two share a value),
// never the spare value that pads the buffers, and moved off the colours by
// OffTheColours onto a value that no colour converts to either.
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
        const PIXEL_YC moved = OffTheColours(yc);
        const bool movedOff =
            !(moved == yc) && !(RgbToYc(YcToRgb(moved)) == moved) && OffTheColours(moved) == moved;
        if ((!inRange || !same || yc == kSparePixel || !movedOff) && failures++ < 5) {
          ADD_FAILURE() << "RGB (" << r << ", " << g << ", " << b << ") -> " << yc << " -> ("
                        << int{back.r} << ", " << int{back.g} << ", " << int{back.b}
                        << "), moved off the colours to " << moved;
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

// The module's frame is the picture with a border of one pixel; the buffer
// rounds it up with at least one spare column and row.
// A frame's conversion (eight pixels at a time where the processor allows,
// and the plain code) gives every colour what RgbToYc gives it, with and
// without alpha, and the pixels after the last eight of a row too.
TEST(FrameBuffers, EveryColourOfAFrameConvertsAsRgbToYc) {
  constexpr int kW = kLevels * 16 + 5, kH = kLevels * 16;
  const EachVectorCode each;
  for (const VectorCode code : each.codes()) {
    UseVectorCode(code);
    for (const int channels : {3, 4}) {
      SCOPED_TRACE(testing::Message()
                   << "code " << static_cast<int>(code) << ", channels " << channels);
      RgbImage image(kW, kH, channels);
      for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
          const int colour = (y * (kW - 5) + x) % (kLevels * kLevels * kLevels);
          uint8_t *pixel = image.row(y) + static_cast<size_t>(x) * channels;
          pixel[0] = static_cast<uint8_t>(colour >> 16);
          pixel[1] = static_cast<uint8_t>(colour >> 8);
          pixel[2] = static_cast<uint8_t>(colour);
          if (channels == 4) pixel[3] = static_cast<uint8_t>(x);
        }
      }
      const FrameGeometry geometry = BorderedGeometry(kW, kH);
      std::vector<PIXEL_YC> buffer(static_cast<size_t>(geometry.capacity()));
      ImageToYc(image, geometry, buffer.data(), kNoSide);
      int64_t failures = 0;
      for (int y = 0; y < kH; ++y) {
        const PIXEL_YC *line = buffer.data() + geometry.PictureIndex(0, y);
        for (int x = 0; x < kW; ++x) {
          const uint8_t *pixel = image.row(y) + static_cast<size_t>(x) * channels;
          const PIXEL_YC expected = RgbToYc(Rgb8{pixel[0], pixel[1], pixel[2]});
          if (!(line[x] == expected) && failures++ < 5) {
            ADD_FAILURE() << "pixel " << x << "," << y << ": " << line[x] << " against "
                          << expected;
          }
        }
      }
      EXPECT_EQ(failures, 0);
    }
  }
}

TEST(FrameBuffers, GeometryHasTheBorderAndSpareColumnsAndRows) {
  const struct {
    int pictureW, pictureH, w, h, maxW, maxH;
  } cases[] = {{1, 1, 3, 3, 16, 16},
               {13, 13, 15, 15, 16, 16},
               {14, 14, 16, 16, 32, 32},
               {640, 480, 642, 482, 656, 496},
               {1920, 1080, 1922, 1082, 1936, 1088},
               {2560, 1440, 2562, 1442, 2576, 1456}};
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.pictureW << "x" << c.pictureH);
    const FrameGeometry geometry = BorderedGeometry(c.pictureW, c.pictureH);
    EXPECT_EQ(geometry.w, c.w);
    EXPECT_EQ(geometry.h, c.h);
    EXPECT_EQ(geometry.maxW, c.maxW);
    EXPECT_EQ(geometry.maxH, c.maxH);
    EXPECT_EQ(geometry.pictureW(), c.pictureW);
    EXPECT_EQ(geometry.PictureIndex(0, 0), c.maxW + 1);
  }
}

TEST(FrameBuffers, PictureSitsInsideTheBorderAndAlphaSurvives) {
  RgbImage image = cli_test::TextPicture(21, 13, 4, 0);
  const FrameGeometry geometry = BorderedGeometry(image.width, image.height);
  std::vector<PIXEL_YC> buffer(static_cast<size_t>(geometry.capacity()), PIXEL_YC{1, 2, 3});
  ImageToYc(image, geometry, buffer.data(), kNoSide);
  for (int row = 0; row < geometry.maxH; ++row) {
    for (int column = 0; column < geometry.maxW; ++column) {
      const PIXEL_YC &pixel = buffer[static_cast<size_t>(row * geometry.maxW + column)];
      const int pictureColumn = column - 1, pictureRow = row - 1;
      if (pictureColumn >= 0 && pictureColumn < image.width && pictureRow >= 0 &&
          pictureRow < image.height) {
        const uint8_t *rgb = image.row(pictureRow) + pictureColumn * 4;
        ASSERT_EQ(pixel, RgbToYc(Rgb8{rgb[0], rgb[1], rgb[2]}))
            << "column " << column << ", row " << row;
      } else {
        ASSERT_EQ(pixel, kSparePixel) << "column " << column << ", row " << row;
      }
    }
  }
  RgbImage back(image.width, image.height, 4);
  for (size_t i = 3; i < back.samples.size(); i += 4) back.samples[i] = image.samples[i];
  YcToImage(buffer.data(), geometry, back);
  EXPECT_TRUE(cli_test::SameImage(image, back));
}

void Paint(RgbImage &image, int x, int y, Rgb8 colour) {
  uint8_t *pixel = image.row(y) + x * image.channels;
  pixel[0] = colour.r;
  pixel[1] = colour.g;
  pixel[2] = colour.b;
}

// On a side the rectangle reaches, the border holds the background along that
// side (moved off the colours), however text and shadow cross the edge there;
// elsewhere it stays mid grey, and the picture is untouched.
TEST(FrameBuffers, BorderOnTheRectanglesSidesHoldsTheBackground) {
  constexpr int kW = 70, kH = 50;
  constexpr Rgb8 kInside{120, 130, 140}, kBand{60, 90, 200}, kInk{255, 255, 255};
  const struct {
    const char *name;
    BorderSide side;
  } cases[] = {
      {"left", kLeftSide}, {"top", kTopSide}, {"right", kRightSide}, {"bottom", kBottomSide}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The band: the four rows or columns along the side, in their own colour;
    // text strokes with their shadows cross it and reach the edge.
    RgbImage image(kW, kH, 3);
    const auto inBand = [&](int x, int y) {
      switch (c.side) {
        case kLeftSide:
          return x < kBorderSampleDepth;
        case kTopSide:
          return y < kBorderSampleDepth;
        case kRightSide:
          return x >= kW - kBorderSampleDepth;
        default:
          return y >= kH - kBorderSampleDepth;
      }
    };
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) Paint(image, x, y, inBand(x, y) ? kBand : kInside);
    }
    for (int at = 3; at + 2 < std::max(kW, kH); at += 7) {
      for (int across = 0; across < 5; ++across) {
        const bool alongRows = c.side == kTopSide || c.side == kBottomSide;
        const int x = alongRows ? at : (c.side == kLeftSide ? across : kW - 1 - across);
        const int y = alongRows ? (c.side == kTopSide ? across : kH - 1 - across) : at;
        if (x + 1 >= kW || y + 1 >= kH || !inBand(x, y)) continue;
        Paint(image, x, y, kInk);
        Paint(image, x + 1, y + 1, Rgb8{0, 0, 0});
      }
    }

    const FrameGeometry geometry = BorderedGeometry(kW, kH);
    std::vector<PIXEL_YC> buffer(static_cast<size_t>(geometry.capacity()));
    ImageToYc(image, geometry, buffer.data(), c.side);
    const PIXEL_YC background = OffTheColours(RgbToYc(kBand));
    ASSERT_FALSE(background == RgbToYc(kBand));
    for (int row = 0; row < geometry.h; ++row) {
      for (int column = 0; column < geometry.w; ++column) {
        const bool border =
            row == 0 || column == 0 || row == geometry.h - 1 || column == geometry.w - 1;
        if (!border) continue;
        const bool corner =
            (row == 0 || row == geometry.h - 1) && (column == 0 || column == geometry.w - 1);
        const bool onSide =
            !corner && ((c.side == kLeftSide && column == 0) || (c.side == kTopSide && row == 0) ||
                        (c.side == kRightSide && column == geometry.w - 1) ||
                        (c.side == kBottomSide && row == geometry.h - 1));
        const PIXEL_YC &pixel = buffer[static_cast<size_t>(row * geometry.maxW + column)];
        if (!corner) {
          ASSERT_EQ(pixel, onSide ? background : kSparePixel)
              << "column " << column << ", row " << row;
        }
      }
    }
    RgbImage back(kW, kH, 3);
    YcToImage(buffer.data(), geometry, back);
    EXPECT_TRUE(cli_test::SameImage(image, back));
  }
}

}  // namespace
}  // namespace pelloran
