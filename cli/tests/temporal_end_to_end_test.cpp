// The command fills a video's text from the frames around it by default: a
// log scrolling over a still scene comes back closer to the scene than each
// frame filled on its own, and a clip without text comes back unchanged.
#include <cmath>
#include <cstdio>

#include "cli/media/jpeg_io.h"
#include "cli/media/rotation.h"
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

// Runs pelloran with `options`, a picker (--frame N or --time T) when given,
// INPUT and OUTPUT; fails the test where it fails.
RunResult RunOn(const std::string &input, const std::string &output, const std::string &rect,
                std::vector<std::string> options, const std::vector<std::string> &picker = {}) {
  options.insert(options.end(), {"--overwrite", "--rect", rect});
  options.insert(options.end(), picker.begin(), picker.end());
  options.insert(options.end(), {input, output});
  const RunResult run = RunPelloran(options);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  return run;
}

// The log over the still scene in the clip `name` names: H.264 with one
// keyframe (.mkv), H.264 with open GOPs every 6 frames in MPEG-TS, which has
// no index to seek by (.ts), H.264 stored turned as a phone does, shown
// upright as drawn (.mp4), or lossless FFV1 ("lossless.mkv").
void WriteLogClip(const std::string &path, const std::string &name) {
  const std::vector<RgbImage> drawn = WithScrollingLog(StillScene());
  if (name == "lossless.mkv") {
    WriteTestClip(path, VideoContainer::kMatroska, drawn, kFrameRate, {});
  } else if (name == "open.ts") {
    WriteSubsampledClip(path, drawn, kFrameRate, AV_CODEC_ID_H264, false, 6, true);
  } else if (name == "turned.mp4") {
    std::vector<RgbImage> stored(drawn.size());
    for (size_t frame = 0; frame < drawn.size(); ++frame) {
      TurnImage(drawn[frame], 270, stored[frame]);
    }
    ClipStreams turned;
    turned.rotation = 90;
    WriteH264Clip(path, VideoContainer::kMp4, stored, kFrameRate, YuvColours{}, turned);
  } else {
    WriteH264Clip(path, VideoContainer::kMatroska, drawn, kFrameRate, YuvColours{}, {});
  }
}

struct OneFrameCase {
  const char *name;
  const char *clip;
  std::vector<std::string> options;
  const char *window;  // the seconds the announcement names; nullptr: no window
  bool moduleAlone;    // the module's own result on the decoded frame
};

void PrintTo(const OneFrameCase &c, std::ostream *out) { *out << c.name; }

class OneFrameToAPicture : public ::testing::TestWithParam<OneFrameCase> {};

// --frame and --time to a picture give the frame that a video run with the
// same window writes, where every pixel the stage fills shows in some frame
// around it: from the clip's first frame (nothing before it) to its last
// (nothing after). The one line announcing the stage names the window.
TEST_P(OneFrameToAPicture, IsThatFrameOfTheVideoRun) {
  const OneFrameCase &c = GetParam();
  TempDir dir;
  const std::string input = dir.File(c.clip);
  WriteLogClip(input, c.clip);
  // The turned clip's display matrix goes into an MP4.
  const std::string video =
      dir.File(std::string(c.clip) == "turned.mp4" ? "video.mp4" : "video.mkv");
  std::vector<std::string> videoOptions = c.options;
  videoOptions.insert(videoOptions.begin(), {"--quiet", "--lossless"});
  RunOn(input, video, kRect, videoOptions);
  const std::vector<RgbImage> videoFrames = ReadClip(video).frames;
  ASSERT_EQ(videoFrames.size(), static_cast<size_t>(kFrames));
  const std::vector<RgbImage> decoded = ReadClip(input).frames;
  const struct {
    std::vector<std::string> picker;
    size_t frame;
  } picks[] = {{{"--frame", "0"}, 0},
               {{"--frame", "12"}, 12},
               {{"--frame", "23"}, 23},
               {{"--time", "0.47"}, 12}};
  for (const auto &pick : picks) {
    SCOPED_TRACE(pick.picker[0] + " " + pick.picker[1]);
    const RunResult run = RunOn(input, dir.File("frame.png"), kRect, c.options, pick.picker);
    const RgbImage frame = ReadPngFile(dir.File("frame.png"));
    EXPECT_TRUE(SameImage(videoFrames[pick.frame], frame));
    if (c.moduleAlone) {
      EXPECT_TRUE(SameImage(FilterDirectly(decoded[pick.frame], {8, 8, 176, 96}, false), frame));
    }
    const std::string firstLine = run.err.substr(0, run.err.find('\n') + 1);
    if (c.window == nullptr) {
      EXPECT_EQ(firstLine.find("around it"), std::string::npos) << firstLine;
    } else {
      EXPECT_NE(firstLine.find(std::string("; the frame filled from the frames ") + c.window +
                               " s around it (--per-frame for it alone)\n"),
                std::string::npos)
          << firstLine;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Clips, OneFrameToAPicture,
    ::testing::Values(
        OneFrameCase{"H264", "log.mkv", {}, "2", false},
        OneFrameCase{"H264Window", "log.mkv", {"--window", "0.4"}, "0.4", false},
        OneFrameCase{"H264PerFrame", "log.mkv", {"--per-frame"}, nullptr, false},
        OneFrameCase{"H264Exact", "log.mkv", {"--exact"}, nullptr, true},
        OneFrameCase{"OpenGopsTs", "open.ts", {"--window", "0.4"}, "0.4", false},
        OneFrameCase{"Turned", "turned.mp4", {"--window", "0.4"}, "0.4", false},
        OneFrameCase{"Lossless", "lossless.mkv", {}, nullptr, true},
        OneFrameCase{
            "LosslessTolerant", "lossless.mkv", {"--tolerant", "--window", "0.4"}, "0.4", false}),
    [](const ::testing::TestParamInfo<OneFrameCase> &info) {
      return std::string(info.param.name);
    });

// Pixels that no frame of the window shows keep, in a video run, the fill of
// the frame before, and that frame's from the one before it, back to the
// start of the shot; one frame to a picture starts that chain at the first
// frame of its window. At the clip's end, with few frames after the last,
// such pixels differ a little from the video run's frame, and the frame is
// still much closer to the scene than filled alone.
TEST(TemporalEndToEnd, OneFrameWithPixelsNoFrameAroundShowsIsCloseToTheVideoRun) {
  TempDir dir;
  const std::vector<RgbImage> scene = StillScene();
  const std::vector<RgbImage> drawn = WithScrollingLog(scene);
  WriteH264Clip(dir.File("clean.mkv"), VideoContainer::kMatroska, scene, kFrameRate, YuvColours{},
                {});
  WriteH264Clip(dir.File("log.mkv"), VideoContainer::kMatroska, drawn, kFrameRate, YuvColours{},
                {});
  const std::vector<std::string> window = {"--quiet", "--window", "0.2"};
  std::vector<std::string> videoOptions = window;
  videoOptions.push_back("--lossless");
  RunOn(dir.File("log.mkv"), dir.File("video.mkv"), kRect, videoOptions);
  const RgbImage video = ReadClip(dir.File("video.mkv")).frames.back();
  const RgbImage clean = ReadClip(dir.File("clean.mkv")).frames.back();
  RunOn(dir.File("log.mkv"), dir.File("across.png"), kRect, window, {"--frame", "23"});
  RunOn(dir.File("log.mkv"), dir.File("alone.png"), kRect, {"--quiet", "--per-frame"},
        {"--frame", "23"});
  const std::vector<RgbImage> last = {drawn.back()}, sceneLast = {scene.back()};
  const RgbImage across = ReadPngFile(dir.File("across.png"));
  const double fromVideo = ErrorUnderTheLog({across}, {video}, last, sceneLast);
  const double videoError = ErrorUnderTheLog({video}, {clean}, last, sceneLast);
  const double acrossError = ErrorUnderTheLog({across}, {clean}, last, sceneLast);
  const double aloneError =
      ErrorUnderTheLog({ReadPngFile(dir.File("alone.png"))}, {clean}, last, sceneLast);
  RecordProperty("from_video", std::to_string(fromVideo));
  RecordProperty("across", std::to_string(acrossError));
  RecordProperty("video", std::to_string(videoError));
  RecordProperty("alone", std::to_string(aloneError));
  EXPECT_GT(fromVideo, 0) << "the frame is the video run's: a closer test would hold";
  EXPECT_LT(fromVideo, 0.25 * aloneError) << fromVideo << " against " << aloneError;
  EXPECT_LT(acrossError, 1.1 * videoError) << acrossError << ", video " << videoError;
}

// One frame to a picture comes back closer to the scene filled from the frames
// around it than alone, at the clip's start and end too.
TEST(TemporalEndToEnd, OneFrameFromTheFramesAroundComesBackCloserThanAlone) {
  TempDir dir;
  const std::vector<RgbImage> scene = StillScene();
  const std::vector<RgbImage> drawn = WithScrollingLog(scene);
  WriteH264Clip(dir.File("clean.mkv"), VideoContainer::kMatroska, scene, kFrameRate, YuvColours{},
                {});
  WriteH264Clip(dir.File("log.mkv"), VideoContainer::kMatroska, drawn, kFrameRate, YuvColours{},
                {});
  const std::vector<RgbImage> clean = ReadClip(dir.File("clean.mkv")).frames;
  for (const size_t index : {0, 12, 23}) {
    SCOPED_TRACE("frame " + std::to_string(index));
    const std::vector<std::string> picker = {"--frame", std::to_string(index)};
    RunOn(dir.File("log.mkv"), dir.File("across.png"), kRect, {"--quiet"}, picker);
    RunOn(dir.File("log.mkv"), dir.File("alone.png"), kRect, {"--quiet", "--per-frame"}, picker);
    const std::vector<RgbImage> drawnFrame = {drawn[index]}, sceneFrame = {scene[index]};
    const double acrossError = ErrorUnderTheLog({ReadPngFile(dir.File("across.png"))},
                                                {clean[index]}, drawnFrame, sceneFrame);
    const double aloneError = ErrorUnderTheLog({ReadPngFile(dir.File("alone.png"))}, {clean[index]},
                                               drawnFrame, sceneFrame);
    EXPECT_LT(acrossError, 0.8 * aloneError)
        << "across " << acrossError << ", alone " << aloneError;
  }
}

// A JPEG is one picture: filled alone, and its announcement names no window.
TEST(TemporalEndToEnd, APictureIsFilledAlone) {
  TempDir dir;
  const std::vector<RgbImage> drawn = WithScrollingLog(StillScene());
  FILE *file = std::fopen(dir.File("log.jpg").c_str(), "wb");
  ASSERT_NE(file, nullptr);
  WriteJpeg(file, drawn[12], "log.jpg");
  ASSERT_EQ(std::fclose(file), 0);
  const RunResult run = RunOn(dir.File("log.jpg"), dir.File("across.png"), kRect, {});
  EXPECT_NE(run.err.find("tolerant detection"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("around it"), std::string::npos) << run.err;
  RunOn(dir.File("log.jpg"), dir.File("alone.png"), kRect, {"--per-frame"});
  EXPECT_TRUE(SameImage(ReadPngFile(dir.File("alone.png")), ReadPngFile(dir.File("across.png"))));
}

}  // namespace
}  // namespace pelloran::cli_test
