// --crf: the erased video as H.264 4:2:0 at about the input's size, turned
// back into YUV with the input's matrix and range so that what the filter
// left alone keeps its colours.
#include <cmath>
#include <cstdio>

#include "cli/jobs/erase_video.h"
#include "cli/media/video_reader.h"
#include "cli/tests/cli_test_support.h"
#include "gtest/gtest.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace pelloran::cli_test {
namespace {

constexpr AVRational kFrameRate = {25, 1};

// Saturated and neutral colours, where a wrong matrix or range moves the
// mean of a patch by several levels while x264 keeps it within one.
constexpr std::array<std::array<uint8_t, 3>, 8> kPatchColours = {{{200, 30, 40},
                                                                  {30, 180, 60},
                                                                  {40, 60, 200},
                                                                  {230, 220, 40},
                                                                  {128, 128, 128},
                                                                  {25, 25, 25},
                                                                  {235, 235, 235},
                                                                  {180, 60, 200}}};
constexpr int kPatchSide = 32;
constexpr int kPatchInset = 4;  // past the chroma that blends with the neighbour

// Builds a 128x64 picture of eight 32-pixel squares, four across and two down, each filled with
// one entry of kPatchColours. The entry index is the row of squares times 4 plus the column: pixel
// (70, 40) lies in row 1, column 2, so it takes entry 6, {235, 235, 235}.
RgbImage Patches() {
  RgbImage image(4 * kPatchSide, 2 * kPatchSide, 3);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const auto &colour = kPatchColours[static_cast<size_t>(y / kPatchSide * 4 + x / kPatchSide)];
      std::copy(colour.begin(), colour.end(), image.row(y) + x * 3);
    }
  }
  return image;
}

// Averages each channel over the inner square of every patch, in the same index order Patches
// uses. Patch 5, for example, has left = 1 * 32 and top = 1 * 32. The inset skips 4 pixels on each
// side, so each mean covers 24x24 = 576 pixels and the chroma blended from a neighbouring patch is
// left out.
std::vector<std::array<double, 3>> PatchMeans(const RgbImage &image) {
  std::vector<std::array<double, 3>> means;
  for (int patch = 0; patch < 8; ++patch) {
    const int left = patch % 4 * kPatchSide, top = patch / 4 * kPatchSide;
    std::array<double, 3> sum{};
    int count = 0;
    for (int y = top + kPatchInset; y < top + kPatchSide - kPatchInset; ++y) {
      for (int x = left + kPatchInset; x < left + kPatchSide - kPatchInset; ++x) {
        for (int c = 0; c < 3; ++c) sum[static_cast<size_t>(c)] += image.row(y)[x * 3 + c];
        ++count;
      }
    }
    // count is 576 for every patch, so the division never sees zero.
    for (double &value : sum) value /= count;
    means.push_back(sum);
  }
  return means;
}

TEST(ShareableOutput, UntouchedAreasKeepTheInputsColours) {
  const struct {
    const char *name;
    bool rgbInput;  // FFV1 bgr0 instead of H.264 4:2:0
    YuvColours colours;
    const char *output;
    AVColorSpace matrix;  // expected on the output
    AVColorRange range;
  } cases[] = {
      {"BT.709 limited",
       false,
       {AVCOL_SPC_BT709, AVCOL_RANGE_MPEG},
       "out.mp4",
       AVCOL_SPC_BT709,
       AVCOL_RANGE_MPEG},
      {"BT.601 limited",
       false,
       {AVCOL_SPC_SMPTE170M, AVCOL_RANGE_MPEG},
       "out.mkv",
       AVCOL_SPC_SMPTE170M,
       AVCOL_RANGE_MPEG},
      {"BT.709 full range",
       false,
       {AVCOL_SPC_BT709, AVCOL_RANGE_JPEG},
       "out.mkv",
       AVCOL_SPC_BT709,
       AVCOL_RANGE_JPEG},
      // Untagged stays untagged, so players guess for both files alike.
      {"untagged",
       false,
       {AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED},
       "out.mp4",
       AVCOL_SPC_UNSPECIFIED,
       AVCOL_RANGE_UNSPECIFIED},
      {"RGB, below HD", true, {}, "out.mkv", AVCOL_SPC_SMPTE170M, AVCOL_RANGE_MPEG},
  };
  // Four identical frames, so every frame's patch means can be checked against the same layout.
  const std::vector<RgbImage> frames(4, Patches());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The RGB case is FFV1 in Matroska; every other case is H.264 in MP4 carrying the case's
    // matrix and range tags.
    const std::string input = dir.File(c.rgbInput ? "in.mkv" : "in.mp4");
    if (c.rgbInput) {
      WriteTestClip(input, VideoContainer::kMatroska, frames, kFrameRate, {});
    } else {
      WriteH264Clip(input, VideoContainer::kMp4, frames, kFrameRate, c.colours, {});
    }
    // A one-pixel rectangle at (1,1) keeps the filter's own changes away from the measured patch
    // interiors, which start 4 pixels in. Any shift in a mean then comes only from the output's
    // conversion back to YUV.
    const RunResult run =
        RunPelloran({"--quiet", "--rect", "1,1,1,1", "--crf", "18", input, dir.File(c.output)});
    ASSERT_EQ(run.exitCode, 0) << run.err;

    const VideoReader reader(dir.File(c.output));
    // Even the FFV1 RGB input comes out as H.264. For that case the test expects BT.601 (SMPTE
    // 170M) limited-range tags.
    EXPECT_EQ(reader.info().codecName, "h264");
    // FFmpeg's H.264 decoder calls full-range 4:2:0 yuvj420p.
    EXPECT_EQ(reader.info().pixelFormatName, c.range == AVCOL_RANGE_JPEG ? "yuvj420p" : "yuv420p");
    EXPECT_EQ(reader.info().yuvMatrix, c.matrix) << av_color_space_name(reader.info().yuvMatrix);
    EXPECT_EQ(reader.info().yuvRange, c.range) << av_color_range_name(reader.info().yuvRange);

    const DecodedClip in = ReadClip(input);
    const DecodedClip out = ReadClip(dir.File(c.output));
    ASSERT_EQ(out.frames.size(), in.frames.size());
    for (size_t index = 0; index < in.frames.size(); ++index) {
      const auto inMeans = PatchMeans(in.frames[index]);
      const auto outMeans = PatchMeans(out.frames[index]);
      for (size_t patch = 0; patch < inMeans.size(); ++patch) {
        for (size_t channel = 0; channel < 3; ++channel) {
          // A mean may move by at most 1.5 levels per channel. That is wide enough for x264's
          // loss, but narrower than the several levels a wrong matrix or range would cause.
          EXPECT_NEAR(outMeans[patch][channel], inMeans[patch][channel], 1.5)
              << "frame " << index << ", patch " << patch << ", channel " << channel;
        }
      }
    }
  }
}

// Mean absolute difference over the samples where `mask` differs from `reference`.
double MeanDifferenceWhere(const RgbImage &a, const RgbImage &b, const RgbImage &mask,
                           const RgbImage &reference) {
  double sum = 0;
  int count = 0;
  for (size_t index = 0; index < a.samples.size(); ++index) {
    if (mask.samples[index] == reference.samples[index]) continue;
    sum += std::abs(a.samples[index] - b.samples[index]);
    ++count;
  }
  return count > 0 ? sum / count : 0;
}

TEST(ShareableOutput, IsTheErasedVideoWithItsStreamsAndTimes) {
  TempDir dir;
  constexpr std::array<int, 4> kTextRect = {2, 2, 110, 50};
  std::vector<RgbImage> frames;
  for (int frame = 0; frame < 6; ++frame) frames.push_back(TextPicture(128, 64, 3, frame));
  WriteTestClip(dir.File("in.mkv"), VideoContainer::kMatroska, frames, kFrameRate,
                ClipStreams(true, true));
  const RunResult run = RunPelloran({"--quiet", "--rect", "2,2,110,50", "--crf", "18", "--preset",
                                     "veryfast", dir.File("in.mkv"), dir.File("out.mkv")});
  ASSERT_EQ(run.exitCode, 0) << run.err;

  const DecodedClip in = ReadClip(dir.File("in.mkv"));
  const DecodedClip out = ReadClip(dir.File("out.mkv"));
  EXPECT_EQ(out.codec, "h264");
  EXPECT_EQ(out.pixelFormat, "yuv420p");
  ASSERT_EQ(out.frames.size(), frames.size());
  for (size_t index = 0; index < frames.size(); ++index) {
    SCOPED_TRACE("frame " + std::to_string(index));
    // The expected pixels: the same module run on the same frame and rectangle.
    const RgbImage erased = FilterDirectly(frames[index], kTextRect, false);
    // Where the text was, the output holds what the filter painted, not the text.
    EXPECT_LT(MeanDifferenceWhere(out.frames[index], erased, erased, frames[index]), 6);
    // In those same samples, the output is more than 40 levels away from the original text, so the
    // text did not survive.
    EXPECT_GT(MeanDifferenceWhere(out.frames[index], frames[index], erased, frames[index]), 40);
    // av_compare_ts returns 0 only when the two timestamps are equal after converting between
    // their time bases, so each frame keeps its input time.
    EXPECT_EQ(av_compare_ts(out.pts[index], out.timeBase, in.pts[index], in.timeBase), 0);
  }
  // The packets of the other streams pass through unchanged, in count, order and bytes.
  ASSERT_EQ(out.packets.size(), in.packets.size());
  for (size_t index = 0; index < in.packets.size(); ++index) {
    EXPECT_EQ(out.packets[index].data, in.packets[index].data) << "packet " << index;
  }
}

// A 2-second H.264 clip as a recorder writes it (x264 at crf 23), erased to
// H.264 at crf 18 and 23, and losslessly for comparison.
TEST(ShareableOutput, IsAboutTheInputsSize) {
  TempDir dir;
  std::vector<RgbImage> frames;
  // 50 frames at 25 fps make the 2-second clip.
  for (int frame = 0; frame < 50; ++frame) frames.push_back(TextPicture(320, 180, 3, frame));
  WriteH264Clip(dir.File("in.mp4"), VideoContainer::kMp4, frames, kFrameRate, YuvColours{},
                ClipStreams(true, false));
  const auto sizeOf = [&](const std::vector<std::string> &options, const std::string &output) {
    std::vector<std::string> arguments = options;
    arguments.insert(arguments.end(),
                     {"--quiet", "--rect", "2,2,110,50", dir.File("in.mp4"), dir.File(output)});
    const RunResult run = RunPelloran(arguments);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // Sizes come back as doubles so the ratio checks below can multiply and divide them.
    return static_cast<double>(ReadFileBytes(dir.File(output)).size());
  };
  const double input = static_cast<double>(ReadFileBytes(dir.File("in.mp4")).size());
  const double crf23 = sizeOf({"--crf", "23"}, "crf23.mp4");
  const double crf18 = sizeOf({"--crf", "18"}, "crf18.mp4");
  const double lossless = sizeOf({"--lossless"}, "lossless.mp4");
  // A lossy INPUT comes back as H.264 at the default quality without asking.
  char defaultCrf[16];
  // %g writes a whole value such as 23.0 as "23", matching how a user would type --crf.
  std::snprintf(defaultCrf, sizeof defaultCrf, "%g", kDefaultCrf);
  // The default run and the explicit --crf run must produce files of the same byte size. This
  // relies on identical settings encoding identically.
  EXPECT_EQ(sizeOf({}, "default.mp4"), sizeOf({"--crf", defaultCrf}, "default-crf.mp4"));
  // Each size is recorded into the test's report so it can be inspected when a bound below fails.
  RecordProperty("input_bytes", std::to_string(input));
  RecordProperty("crf23_bytes", std::to_string(crf23));
  RecordProperty("crf18_bytes", std::to_string(crf18));
  RecordProperty("lossless_bytes", std::to_string(lossless));
  // crf 23 matches the recorder's own setting, so its output must fall between half and twice the
  // input's size.
  EXPECT_GT(crf23, input / 2);
  EXPECT_LT(crf23, input * 2);
  // A lower CRF means higher quality, so crf 18 must be larger than crf 23 while staying under
  // four times the input.
  EXPECT_GT(crf18, crf23);
  EXPECT_LT(crf18, input * 4);
  // Lossless output must be more than four times crf 18, which shows the lossy path really saves
  // space.
  EXPECT_GT(lossless, crf18 * 4);
}

}  // namespace
}  // namespace pelloran::cli_test
