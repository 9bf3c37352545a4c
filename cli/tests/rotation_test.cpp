// Phone clips stored turned, with a display matrix: the module and the lossy
// stage see them upright, as players show them, so that the shadow is down and
// right of the glyph again; rectangles are in the displayed picture; the file
// written is stored as the input was, the matrix kept.
#include "cli/media/rotation.h"

#include <regex>

#include "cli/media/video_reader.h"
#include "cli/tests/cli_test_support.h"
#include "gtest/gtest.h"

namespace pelloran::cli_test {
namespace {

constexpr AVRational kFrameRate = {25, 1};
constexpr int kUprightW = 160, kUprightH = 96;

int64_t PixelsRepainted(const std::string &err) {
  std::smatch match;
  const std::regex repainted("([0-9]+) pixels repainted");
  return std::regex_search(err, match, repainted) ? std::stoll(match[1]) : -1;
}

TEST(Rotation, TurnedClipsAreErasedUpright) {
  std::vector<RgbImage> upright;
  for (int frame = 0; frame < 3; ++frame) {
    upright.push_back(TextPicture(kUprightW, kUprightH, 3, frame));
  }
  // Players turn these stored frames clockwise by `clockwise` to show `upright`.
  const struct {
    int clockwise;
    std::vector<std::string> options;
    const char *output;
  } cases[] = {
      {0, {}, "out.mp4"},
      {90, {}, "out.mp4"},
      {270, {}, "out.mp4"},
      {180, {}, "out.mp4"},
      {90, {"--lossless"}, "out.mp4"},
  };
  int64_t uprightRepainted = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.clockwise) + (c.options.empty() ? "" : " " + c.options[0]));
    TempDir dir;
    std::vector<RgbImage> stored;
    for (const RgbImage &frame : upright) {
      stored.emplace_back();
      TurnImage(frame, UndoTurn(c.clockwise), stored.back());
    }
    ClipStreams streams;
    if (c.clockwise != 0) streams.rotation = c.clockwise;
    WriteH264Clip(dir.File("phone.mp4"), VideoContainer::kMp4, stored, kFrameRate, YuvColours{},
                  streams);
    ASSERT_EQ(VideoReader(dir.File("phone.mp4")).info().rotation, c.clockwise);

    std::vector<std::string> arguments = c.options;
    arguments.insert(arguments.end(),
                     {"--rect", "0,0,120,60", dir.File("phone.mp4"), dir.File(c.output)});
    const RunResult run = RunPelloran(arguments);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const int64_t repainted = PixelsRepainted(run.err);
    if (c.clockwise == 0) {
      uprightRepainted = repainted;
      ASSERT_GT(uprightRepainted, 1000);
    } else {
      // As much text found as upright (the codec's noise differs a little).
      EXPECT_NEAR(static_cast<double>(repainted), static_cast<double>(uprightRepainted),
                  0.1 * static_cast<double>(uprightRepainted));
    }
    VideoReader out(dir.File(c.output));
    EXPECT_EQ(out.info().rotation, c.clockwise);
    EXPECT_EQ(out.info().width, stored.front().width);
    EXPECT_EQ(out.info().height, stored.front().height);
  }
}

TEST(Rotation, RectanglesAndFramesAreInTheDisplayedPicture) {
  TempDir dir;
  std::vector<RgbImage> stored(1);
  TurnImage(TextPicture(kUprightW, kUprightH, 3, 0), 270, stored[0]);
  ClipStreams streams;
  streams.rotation = 90;
  WriteH264Clip(dir.File("phone.mp4"), VideoContainer::kMp4, stored, kFrameRate, YuvColours{},
                streams);

  // Past the displayed 160x96 picture, though inside the stored 96x160 one.
  ExpectOneLineError(
      RunPelloran({"--rect", "2,120,10,10", dir.File("phone.mp4"), dir.File("out.mp4")}), 2,
      "--rect 2,120,10,10 has no pixel in the 160x96 frame");
  const RunResult clipped = RunPelloran(
      {"--quiet", "--rect", "100,2,100,10", dir.File("phone.mp4"), dir.File("clipped.mp4")});
  EXPECT_EQ(clipped.exitCode, 0);
  EXPECT_NE(clipped.err.find("reaches past the 160x96 frame; using 100,2,60,10"), std::string::npos)
      << clipped.err;

  // A frame written to a PNG is the displayed picture.
  const RunResult frame = RunPelloran(
      {"--quiet", "--rect", "0,0,120,60", dir.File("phone.mp4"), dir.File("frame.png")});
  ASSERT_EQ(frame.exitCode, 0) << frame.err;
  const RgbImage png = ReadPngFile(dir.File("frame.png"));
  EXPECT_EQ(png.width, kUprightW);
  EXPECT_EQ(png.height, kUprightH);
}

}  // namespace
}  // namespace pelloran::cli_test
