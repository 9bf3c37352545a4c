// Lossy input: the stage that lets the module's rule find text in H.264/HEVC
// 4:2:0 frames and repaints around its marks, and the check that decides when
// an input is lossy. Lossy material is made with the ffmpeg command.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/media/video_reader.h"
#include "cli/tests/cli_test_support.h"
#include "gtest/gtest.h"
#include "tools/sample/scene.h"

extern char **environ;

namespace pelloran::cli_test {
namespace {

// Runs ffmpeg quietly with `arguments`; true when it succeeded.
bool RunFfmpeg(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"ffmpeg", "-nostdin", "-v", "error", "-y"});
  std::vector<char *> argv;
  for (std::string &argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool HaveFfmpeg() { return RunFfmpeg({"-version"}); }

#define REQUIRE_FFMPEG() \
  if (!HaveFfmpeg()) GTEST_SKIP() << "the ffmpeg command is not installed"

RgbImage FirstFrame(const std::string &path) {
  VideoReader reader(path);
  while (reader.Next() != VideoReader::Item::kFrame) {
  }
  return reader.frame();
}

// Encoder settings of a one-frame clip, after the input PNG.
const std::vector<std::string> kH264Crf18 = {
    "-vf",
    "scale=out_color_matrix=bt709:out_range=tv,format=yuv420p",
    "-c:v",
    "libx264",
    "-crf",
    "18",
    "-colorspace",
    "bt709",
    "-color_primaries",
    "bt709",
    "-color_trc",
    "bt709",
    "-color_range",
    "tv"};

// The codec's own headers decide whether a stream is lossless: the profile
// that lossless H.264 needs is used for lossy 4:4:4 too.
TEST(LossyInput, LosslessOnlyWhenTheStreamSaysSo) {
  REQUIRE_FFMPEG();
  const struct {
    const char *name;
    std::vector<std::string> settings;
    bool lossy;
  } cases[] = {
      {"x264 4:4:4 crf 18", {"-c:v", "libx264", "-pix_fmt", "yuv444p", "-crf", "18"}, true},
      {"x264 4:4:4 qp 0", {"-c:v", "libx264", "-pix_fmt", "yuv444p", "-qp", "0"}, false},
      {"x264 RGB qp 0", {"-c:v", "libx264rgb", "-qp", "0"}, false},
      {"x264 4:2:0 crf 23", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-crf", "23"}, true},
      {"x265 4:4:4 lossless",
       {"-c:v", "libx265", "-pix_fmt", "yuv444p", "-x265-params", "lossless=1:log-level=error"},
       false},
      {"x265 4:4:4 crf 20",
       {"-c:v", "libx265", "-pix_fmt", "yuv444p", "-crf", "20", "-x265-params", "log-level=error"},
       true},
  };
  TempDir dir;
  WriteTestPng(dir.File("in.png"), TextPicture(64, 48, 3, 0), PngKind::kRgb);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = {"-i", dir.File("in.png")};
    arguments.insert(arguments.end(), c.settings.begin(), c.settings.end());
    arguments.push_back(dir.File("clip.mkv"));
    ASSERT_TRUE(RunFfmpeg(arguments));
    EXPECT_EQ(VideoReader(dir.File("clip.mkv")).info().lossy, c.lossy);
  }
}

// Shadowed log lines in the sample's font over a noisy gradient, a clean copy
// of the same background, and which pixels the text covers.
struct LossyScene {
  RgbImage clean;
  RgbImage text;
  std::vector<uint8_t> textPixels;  // glyph and shadow, width x height
  std::array<int, 4> rect{};
};

LossyScene MakeScene() {
  constexpr int kWidth = 320, kHeight = 180;
  LossyScene scene;
  scene.clean = RgbImage(kWidth, kHeight, 3);
  sample::DrawBackground(scene.clean, 0, 11);
  scene.text = scene.clean;
  sample::Box box =
      sample::DrawShadowedText(scene.text, 40, 50, "[12:04] PLAYER ONE JOINED", {255, 255, 255}, 1);
  sample::DrawShadowedText(scene.text, 40, 62, "HP 100  MP 42", {250, 220, 60}, 2);
  const sample::Box last =
      sample::DrawShadowedText(scene.text, 40, 82, "> GOOD GAME!", {80, 210, 255}, 2);
  const int right = std::max(box.x + box.w, last.x + last.w);
  const int bottom = last.y + last.h;
  scene.rect = {box.x - 6, box.y - 6, right - box.x + 12, bottom - box.y + 12};
  scene.textPixels.resize(static_cast<size_t>(kWidth) * kHeight);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      scene.textPixels[static_cast<size_t>(y) * kWidth + x] = !std::equal(
          scene.clean.row(y) + x * 3, scene.clean.row(y) + x * 3 + 3, scene.text.row(y) + x * 3);
    }
  }
  return scene;
}

int LargestDifference(const RgbImage &a, const RgbImage &b, int x, int y) {
  int largest = 0;
  for (int c = 0; c < 3; ++c) {
    largest = std::max(largest, std::abs(a.row(y)[x * 3 + c] - b.row(y)[x * 3 + c]));
  }
  return largest;
}

bool InRect(const std::array<int, 4> &rect, int x, int y) {
  return x >= rect[0] && x < rect[0] + rect[2] && y >= rect[1] && y < rect[1] + rect[3];
}

std::string RectText(const std::array<int, 4> &rect) {
  return std::to_string(rect[0]) + "," + std::to_string(rect[1]) + "," + std::to_string(rect[2]) +
         "," + std::to_string(rect[3]);
}

class LossyErase : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_FFMPEG();
    scene_ = MakeScene();
    WriteTestPng(dir_.File("clean.png"), scene_.clean, PngKind::kRgb);
    WriteTestPng(dir_.File("text.png"), scene_.text, PngKind::kRgb);
    for (const char *name : {"clean", "text"}) {
      std::vector<std::string> arguments = {"-i", dir_.File(std::string(name) + ".png")};
      arguments.insert(arguments.end(), kH264Crf18.begin(), kH264Crf18.end());
      arguments.push_back(dir_.File(std::string(name) + ".mkv"));
      ASSERT_TRUE(RunFfmpeg(arguments));
      ASSERT_TRUE(RunFfmpeg({"-i", dir_.File(std::string(name) + ".png"), "-pix_fmt", "yuvj420p",
                             "-q:v", "3", dir_.File(std::string(name) + ".jpg")}));
    }
    cleanDecoded_ = FirstFrame(dir_.File("clean.mkv"));
    textDecoded_ = FirstFrame(dir_.File("text.mkv"));
  }

  RgbImage Erase(const std::string &input, std::vector<std::string> options = {}) {
    options.insert(options.end(), {"--rect", RectText(scene_.rect), dir_.File(input),
                                   dir_.File("out.png"), "--overwrite"});
    const RunResult run = RunPelloran(options);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return ReadPngFile(dir_.File("out.png"));
  }

  TempDir dir_;
  LossyScene scene_;
  RgbImage cleanDecoded_;
  RgbImage textDecoded_;
};

// The text goes, and nothing outside the rectangle moves by a single level:
// from an H.264 clip and from a JPEG picture alike.
TEST_F(LossyErase, TextIsMostlyGoneAndTheRestUntouched) {
  for (const char *kind : {".mkv", ".jpg"}) {
    SCOPED_TRACE(kind);
    const RgbImage out = Erase(std::string("text") + kind);
    const RgbImage textDecoded = FirstFrame(dir_.File(std::string("text") + kind));
    const RgbImage cleanDecoded = FirstFrame(dir_.File(std::string("clean") + kind));
    int64_t textPixels = 0, visible = 0, outsideChanged = 0;
    for (int y = 0; y < out.height; ++y) {
      for (int x = 0; x < out.width; ++x) {
        if (!InRect(scene_.rect, x, y)) {
          outsideChanged += LargestDifference(out, textDecoded, x, y) != 0;
          continue;
        }
        if (scene_.textPixels[static_cast<size_t>(y) * out.width + x] == 0) continue;
        ++textPixels;
        visible += LargestDifference(out, cleanDecoded, x, y) > 24;
      }
    }
    ASSERT_GT(textPixels, 1000);
    EXPECT_EQ(outsideChanged, 0);
    EXPECT_LT(static_cast<double>(visible) / static_cast<double>(textPixels), 0.12)
        << visible << " of " << textPixels << " text pixels still visible";
  }
}

// Without text, the stage finds next to nothing to repaint.
TEST_F(LossyErase, TextFreeFrameKeepsItsPixels) {
  const RgbImage out = Erase("clean.mkv");
  int64_t changed = 0;
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) changed += LargestDifference(out, cleanDecoded_, x, y) != 0;
  }
  EXPECT_LE(changed, static_cast<int64_t>(scene_.rect[2]) * scene_.rect[3] / 2000);
}

// The edge of a black band is a long "glyph" with its "shadow" to the
// module's rule; the stage leaves it alone.
TEST_F(LossyErase, LetterboxEdgeKeepsItsPixels) {
  RgbImage letterboxed = scene_.clean;
  constexpr int kBandTop = 120;
  for (int y = kBandTop; y < letterboxed.height; ++y) {
    std::fill(letterboxed.row(y), letterboxed.row(y) + letterboxed.rowBytes(), uint8_t{0});
  }
  WriteTestPng(dir_.File("letterboxed.png"), letterboxed, PngKind::kRgb);
  std::vector<std::string> arguments = {"-i", dir_.File("letterboxed.png")};
  arguments.insert(arguments.end(), kH264Crf18.begin(), kH264Crf18.end());
  arguments.push_back(dir_.File("letterboxed.mkv"));
  ASSERT_TRUE(RunFfmpeg(arguments));
  const RgbImage decoded = FirstFrame(dir_.File("letterboxed.mkv"));
  const std::array<int, 4> rect = {10, kBandTop - 30, letterboxed.width - 20, 60};
  const RunResult run = RunPelloran({"--rect", RectText(rect), dir_.File("letterboxed.mkv"),
                                     dir_.File("out.png"), "--overwrite"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const RgbImage out = ReadPngFile(dir_.File("out.png"));
  int64_t changed = 0;
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) changed += LargestDifference(out, decoded, x, y) != 0;
  }
  EXPECT_LE(changed, static_cast<int64_t>(rect[2]) * rect[3] / 2000);
}

// --exact is the module alone on the decoded frame, as before the stage existed.
TEST_F(LossyErase, ExactIsTheModuleAlone) {
  EXPECT_TRUE(
      SameImage(FilterDirectly(textDecoded_, scene_.rect, false), Erase("text.mkv", {"--exact"})));
}

// Lossless input keeps the module's exact result unless the stage is asked for.
TEST_F(LossyErase, LosslessInputIsExactUnlessTolerantIsAsked) {
  const RgbImage exact = FilterDirectly(scene_.text, scene_.rect, false);
  EXPECT_TRUE(SameImage(exact, Erase("text.png")));
  const RgbImage tolerant = Erase("text.png", {"--tolerant"});
  int64_t differing = 0;
  for (int y = 0; y < exact.height; ++y) {
    for (int x = 0; x < exact.width; ++x)
      differing += LargestDifference(exact, tolerant, x, y) != 0;
  }
  EXPECT_GT(differing, 0);
}

}  // namespace
}  // namespace pelloran::cli_test
