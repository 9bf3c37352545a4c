// The command fills a video's text from the frames around it by default: a
// log scrolling over a still scene comes back closer to the scene than each
// frame filled on its own, and a clip without text comes back unchanged.
#include <cmath>

#include "cli/tests/cli_test_support.h"
#include "gtest/gtest.h"
#include "tools/sample/scene.h"

namespace pelloran::cli_test {
namespace {

constexpr AVRational kFrameRate = {25, 1};
constexpr int kW = 192, kH = 112, kFrames = 24;
const char *const kRect = "8,8,176,96";

std::vector<RgbImage> StillScene() {
  std::vector<RgbImage> frames;
  for (int frame = 0; frame < kFrames; ++frame) {
    frames.emplace_back(kW, kH, 3);
    sample::DrawBackground(frames.back(), 0, 77);
  }
  return frames;
}

// The scene with two lines of a log rising two pixels a frame over it.
std::vector<RgbImage> WithScrollingLog(std::vector<RgbImage> frames) {
  for (int frame = 0; frame < kFrames; ++frame) {
    const int top = 60 - 2 * frame;
    sample::DrawShadowedText(frames[static_cast<size_t>(frame)], 14, top, "HP 100 MP 42",
                             sample::Colour{255, 255, 255}, 2);
    sample::DrawShadowedText(frames[static_cast<size_t>(frame)], 14, top + 20, "GOOD GAME",
                             sample::Colour{250, 220, 60}, 2);
  }
  return frames;
}

// Mean absolute difference of `a` from `b` where the log was drawn (the
// pixels where `drawn` differs from `scene`, and their neighbours), over every
// frame.
double ErrorUnderTheLog(const std::vector<RgbImage> &a, const std::vector<RgbImage> &b,
                        const std::vector<RgbImage> &drawn, const std::vector<RgbImage> &scene) {
  double sum = 0;
  int64_t count = 0;
  for (size_t frame = 0; frame < std::min(a.size(), b.size()); ++frame) {
    for (int y = 1; y + 1 < kH; ++y) {
      for (int x = 1; x + 1 < kW; ++x) {
        bool underLog = false;
        for (int dy = -1; dy <= 1; ++dy) {
          for (int dx = -1; dx <= 1; ++dx) {
            const uint8_t *p = drawn[frame].row(y + dy) + 3 * (x + dx);
            const uint8_t *q = scene[frame].row(y + dy) + 3 * (x + dx);
            underLog = underLog || p[0] != q[0] || p[1] != q[1] || p[2] != q[2];
          }
        }
        if (!underLog) continue;
        for (int c = 0; c < 3; ++c)
          sum += std::abs(a[frame].row(y)[3 * x + c] - b[frame].row(y)[3 * x + c]);
        count += 3;
      }
    }
  }
  return count > 0 ? sum / static_cast<double>(count) : 0;
}

TEST(TemporalEndToEnd, ScrollingLogOverStillSceneComesBackCloserThanFramesAlone) {
  TempDir dir;
  const std::vector<RgbImage> scene = StillScene();
  const std::vector<RgbImage> drawn = WithScrollingLog(scene);
  WriteH264Clip(dir.File("clean.mkv"), VideoContainer::kMatroska, scene, kFrameRate, YuvColours{},
                {});
  WriteH264Clip(dir.File("log.mkv"), VideoContainer::kMatroska, drawn, kFrameRate, YuvColours{},
                {});
  for (const char *output : {"across.mkv", "alone.mkv"}) {
    std::vector<std::string> arguments{"--quiet", "--lossless",        "--rect",
                                       kRect,     dir.File("log.mkv"), dir.File(output)};
    if (std::string(output) == "alone.mkv") arguments.insert(arguments.begin(), "--per-frame");
    const RunResult run = RunPelloran(arguments);
    ASSERT_EQ(run.exitCode, 0) << run.err;
  }
  const std::vector<RgbImage> clean = ReadClip(dir.File("clean.mkv")).frames;
  const DecodedClip across = ReadClip(dir.File("across.mkv"));
  ASSERT_EQ(across.frames.size(), static_cast<size_t>(kFrames));
  const double acrossError = ErrorUnderTheLog(across.frames, clean, drawn, scene);
  const double aloneError =
      ErrorUnderTheLog(ReadClip(dir.File("alone.mkv")).frames, clean, drawn, scene);
  RecordProperty("across", std::to_string(acrossError));
  RecordProperty("alone", std::to_string(aloneError));
  EXPECT_LT(acrossError, 0.8 * aloneError) << "across " << acrossError << ", alone " << aloneError;
}

TEST(TemporalEndToEnd, ClipWithoutTextComesBackUnchanged) {
  TempDir dir;
  std::vector<RgbImage> frames;
  for (int frame = 0; frame < kFrames; ++frame) {
    frames.emplace_back(kW, kH, 3);
    sample::DrawBackground(frames.back(), frame, 5);  // a slow pan
  }
  WriteH264Clip(dir.File("in.mkv"), VideoContainer::kMatroska, frames, kFrameRate, YuvColours{},
                {});
  const RunResult run =
      RunPelloran({"--lossless", "--rect", kRect, dir.File("in.mkv"), dir.File("out.mkv")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.err.find(" 0 pixels repainted"), std::string::npos) << run.err;
  const std::vector<RgbImage> in = ReadClip(dir.File("in.mkv")).frames;
  const std::vector<RgbImage> out = ReadClip(dir.File("out.mkv")).frames;
  ASSERT_EQ(in.size(), out.size());
  for (size_t frame = 0; frame < in.size(); ++frame) {
    EXPECT_TRUE(SameImage(in[frame], out[frame])) << "frame " << frame;
  }
}

}  // namespace
}  // namespace pelloran::cli_test
