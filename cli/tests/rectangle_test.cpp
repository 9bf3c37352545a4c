// The rectangle in picture coordinates, anywhere in frames of any size, the
// first and last columns and rows included; and the line that ends a run.
#include <algorithm>
#include <array>
#include <cstdio>
#include <regex>

#include "cli/host/frame_buffers.h"
#include "cli/host/yc_convert.h"
#include "cli/pipeline/summary.h"
#include "cli/tests/cli_test_support.h"
#include "gtest/gtest.h"
#include "tests/module_host.h"
#include "tools/sample/scene.h"

namespace pelloran::cli_test {
namespace {

constexpr sample::Colour kInk = {255, 255, 255};

int64_t CountColour(const RgbImage &image, uint8_t r, uint8_t g, uint8_t b) {
  int64_t count = 0;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const uint8_t *pixel = image.row(y) + x * image.channels;
      count += pixel[0] == r && pixel[1] == g && pixel[2] == b ? 1 : 0;
    }
  }
  return count;
}

// A 2560 x 1440 frame, beyond the module's track ranges (1920 x 1080), with
// text on its first and last columns and rows and a log at row 1240: a
// rectangle over the whole picture finds and repaints every ink and shadow
// pixel (the background has neither white nor black), as the module called
// directly does.
TEST(Rectangle, TextOnEveryEdgeOfALargeFrameIsErased) {
  constexpr int kW = 2560, kH = 1440;
  RgbImage picture(kW, kH, 3);
  sample::DrawBackground(picture, 0, 11);
  sample::DrawShadowedText(picture, 40, 1240, "LOG AT ROW 1240", kInk, 2);
  sample::DrawShadowedText(picture, 2100, 700, "PAST COLUMN 1920", kInk, 1);
  sample::DrawShadowedText(picture, 0, 0, "TOP LEFT", kInk, 1);
  sample::DrawShadowedText(picture, 0, 600, "LEFT", kInk, 2);
  // Ink up to the last row but one and column but one: the shadows take the last ones.
  sample::DrawShadowedText(picture, 1200, kH - 8, "BOTTOM", kInk, 1);
  sample::DrawShadowedText(picture, kW - sample::TextAdvance(5, 1), 300, "RIGHT", kInk, 1);
  ASSERT_GT(CountColour(picture, 255, 255, 255), 0);
  ASSERT_GT(CountColour(picture, 0, 0, 0), 0);

  TempDir dir;
  WriteTestPng(dir.File("in.png"), picture, PngKind::kRgb);
  const RunResult run =
      RunPelloran({"--quiet", "--rect", "0,0,2560,1440", dir.File("in.png"), dir.File("out.png")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const RgbImage output = ReadPngFile(dir.File("out.png"));
  EXPECT_TRUE(SameImage(FilterDirectly(picture, {0, 0, kW, kH}, false), output));
  EXPECT_EQ(CountColour(output, 255, 255, 255), 0);
  EXPECT_EQ(CountColour(output, 0, 0, 0), 0);

  // The log alone, in a box below row 1080.
  const RunResult box =
      RunPelloran({"--quiet", "--rect", "30,1230,400,40", dir.File("in.png"), dir.File("box.png")});
  ASSERT_EQ(box.exitCode, 0) << box.err;
  EXPECT_TRUE(SameImage(FilterDirectly(picture, {30, 1230, 400, 40}, false),
                        ReadPngFile(dir.File("box.png"))));
}

// Away from the picture's edges the border changes nothing: the result is the
// module's on the picture lent as it is, at the buffer's column and row 0 with
// the same track values.
TEST(Rectangle, InsideThePictureTheBorderChangesNothing) {
  const RgbImage picture = TextPicture(120, 60, 3, 1);
  const std::array<int, 4> rect = {2, 2, 100, 46};
  TempDir dir;
  WriteTestPng(dir.File("in.png"), picture, PngKind::kRgb);
  const RunResult run =
      RunPelloran({"--quiet", "--rect", "2,2,100,46", dir.File("in.png"), dir.File("out.png")});
  ASSERT_EQ(run.exitCode, 0) << run.err;

  constexpr int kMaxW = 128, kMaxH = 64;
  test::ModuleHost host;
  host.track = rect;
  host.savingAnswer = TRUE;
  test::TestFrame frame(picture.width, picture.height, kMaxW, kMaxH, kSparePixel);
  RgbImage expected = picture;
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      const uint8_t *rgb = picture.row(y) + x * 3;
      frame.edit(x, y) = RgbToYc(Rgb8{rgb[0], rgb[1], rgb[2]});
    }
  }
  host.Run(frame);
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      const Rgb8 rgb = YcToRgb(frame.edit(x, y));
      uint8_t *sample = expected.row(y) + x * 3;
      sample[0] = rgb.r;
      sample[1] = rgb.g;
      sample[2] = rgb.b;
    }
  }
  ASSERT_NE(expected.samples, picture.samples);
  EXPECT_TRUE(SameImage(expected, ReadPngFile(dir.File("out.png"))));
}

// Without --rect a preview shows the rectangle --rect auto would take, and
// like --rect auto ends with status 3 where there is no text.
TEST(Rectangle, PreviewWithoutRectShowsWhatAutoTakes) {
  const RgbImage picture = TextPicture(64, 48, 3, 0);
  TempDir dir;
  WriteTestPng(dir.File("in.png"), picture, PngKind::kRgb);
  const RunResult find = RunPelloran({"--find", dir.File("in.png")});
  ASSERT_EQ(find.exitCode, 0) << find.err;
  std::array<int, 4> area{};
  ASSERT_EQ(std::sscanf(find.out.c_str(), "%d,%d,%d,%d", &area[0], &area[1], &area[2], &area[3]),
            4);
  const RunResult run = RunPelloran({"--preview", dir.File("in.png"), dir.File("out.png")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;
  const RgbImage expected = FilterDirectly(picture, area, true);
  EXPECT_NE(expected.samples, picture.samples);
  EXPECT_TRUE(SameImage(expected, ReadPngFile(dir.File("out.png"))));

  RgbImage flat(64, 48, 3);
  std::fill(flat.samples.begin(), flat.samples.end(), uint8_t{90});
  WriteTestPng(dir.File("flat.png"), flat, PngKind::kRgb);
  ExpectOneLineError(RunPelloran({"--preview", dir.File("flat.png"), dir.File("flat-out.png")}), 3,
                     "no text found");
  // A preview of a rectangle you give says nothing of the text in it.
  const RunResult given = RunPelloran(
      {"--preview", "--rect", "2,2,20,20", dir.File("flat.png"), dir.File("given.png")});
  EXPECT_EQ(given.exitCode, 0);
  EXPECT_EQ(given.err, "");
}

const std::string kNoTextWarning =
    "pelloran: warning: no text found in any frame: the rectangle may miss the text (see it with "
    "--preview), or the text's colours are too far from exact (see --tolerance)\n";

// "pelloran: N frames, text found in M, P pixels repainted, S s, OUTPUT SIZE":
// the counts are the module's marks in the rectangle, the size the file's.
TEST(Summary, EveryErasingRunEndsWithOneLine) {
  TempDir dir;
  const RgbImage picture = TextPicture(120, 60, 3, 0);
  WriteTestPng(dir.File("in.png"), picture, PngKind::kRgb);
  std::vector<RgbImage> frames;
  for (int frame = 0; frame < 6; ++frame) frames.push_back(TextPicture(64, 48, 3, frame));
  WriteTestClip(dir.File("in.mkv"), VideoContainer::kMatroska, frames, {25, 1}, {true, false});

  int64_t pictureMarks = 0;
  FilterDirectly(picture, {2, 2, 100, 46}, false, &pictureMarks);
  int64_t clipMarks = 0;
  for (const RgbImage &frame : frames) {
    int64_t marks = 0;
    FilterDirectly(frame, {2, 2, 60, 44}, false, &marks);
    clipMarks += marks;
  }
  ASSERT_GT(pictureMarks, 0);

  const struct {
    const char *name;
    std::vector<std::string> arguments;
    std::string output;
    std::string counts;  // what the line says before the time, or "" for no line
    std::string warning;
  } cases[] = {
      {"picture",
       {"--rect", "2,2,100,46", "in.png"},
       "out.png",
       "1 frame, text found in 1, " + std::to_string(pictureMarks) + " pixels repainted",
       ""},
      {"video",
       {"--rect", "2,2,60,44", "in.mkv"},
       "out.mkv",
       "6 frames, text found in 6, " + std::to_string(clipMarks) + " pixels repainted",
       ""},
      {"one frame of a video",
       {"--rect", "2,2,60,44", "--frame", "2", "in.mkv"},
       "frame.png",
       "1 frame, text found in 1, ",
       ""},
      {"no text in the rectangle",
       {"--rect", "100,50,15,8", "in.png"},
       "none.png",
       "1 frame, text found in 0, 0 pixels repainted",
       kNoTextWarning},
      {"quiet", {"--quiet", "--rect", "2,2,100,46", "in.png"}, "quiet.png", "", ""},
      {"quiet, no text",
       {"--quiet", "--rect", "100,50,15,8", "in.png"},
       "quiet-none.png",
       "",
       kNoTextWarning},
      {"preview", {"--preview", "--rect", "2,2,100,46", "in.png"}, "preview.png", "", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = c.arguments;
    arguments.back() = dir.File(arguments.back());
    arguments.push_back(dir.File(c.output));
    const RunResult run = RunPelloran(arguments);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    if (c.counts.empty()) {
      EXPECT_EQ(run.err, c.warning);
      continue;
    }
    const std::regex line("pelloran: (.*)[0-9]+\\.[0-9] s, (.*)\n" +
                          std::regex_replace(c.warning, std::regex("[.()\\[\\]]"), "\\$&"));
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(run.err, parts, line)) << run.err;
    EXPECT_EQ(parts[1].str().rfind(c.counts, 0), 0u) << parts[1];
    const int64_t bytes = static_cast<int64_t>(ReadFileBytes(dir.File(c.output)).size());
    EXPECT_EQ(parts[2].str(), dir.File(c.output) + " " + ByteSize(bytes));
  }

  // A device has no size to tell.
  const RunResult null = RunPelloran({"--rect", "2,2,100,46", dir.File("in.png"), "/dev/null"});
  ASSERT_EQ(null.exitCode, 0) << null.err;
  EXPECT_TRUE(std::regex_match(null.err, std::regex("pelloran: .* s, /dev/null\n"))) << null.err;
}

}  // namespace
}  // namespace pelloran::cli_test
