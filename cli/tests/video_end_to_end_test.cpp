// The built command on videos: every frame it writes must be FilterProc's
// result on the converted input frame; timestamps, frame rate, audio and
// subtitles must come through unchanged.
#include "cli/media/video_reader.h"
#include "cli/tests/cli_test_support.h"
#include "gtest/gtest.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace pelloran::cli_test {
namespace {

// Where FilterDirectly draws the expected pictures; it must name the same rectangle as kRect, the
// text the command gets, or the expected frames and the written ones would be filtered in
// different places.
constexpr std::array<int, 4> kTextRect = {2, 2, 110, 50};
// Each clip's frame count, which the output's frame count is checked against.
constexpr int kFrames = 6;
// Written into every input clip; the output must keep exactly this rate.
constexpr AVRational kFrameRate = {25, 1};

// kFrames pictures of w by h with `channels` channels (4 gives an alpha input), each built from
// its own index.
std::vector<RgbImage> Frames(int w, int h, int channels) {
  std::vector<RgbImage> frames;
  for (int frame = 0; frame < kFrames; ++frame)
    frames.push_back(TextPicture(w, h, channels, frame));
  return frames;
}

// What the command must write for `frames`: each one put through FilterDirectly on kTextRect, with
// `preview` standing for --preview.
std::vector<RgbImage> Expected(const std::vector<RgbImage> &frames, bool preview) {
  std::vector<RgbImage> expected;
  for (const RgbImage &frame : frames)
    expected.push_back(FilterDirectly(frame, kTextRect, preview));
  return expected;
}

// The --rect argument for kTextRect's rectangle, in the command's own text form.
const std::string kRect = "2,2,110,50";

// mp4 output needs libx264rgb: with it the mp4 case runs, without it the clear-error test runs, so
// one of the two always covers mp4.
bool HaveLosslessMp4() { return avcodec_find_encoder_by_name("libx264rgb") != nullptr; }

// codec and pixelFormat are what ReadClip must report for the output; streams says which audio and
// subtitle streams the input gets.
struct VideoCase {
  const char *name;
  VideoContainer container;
  const char *extension;
  int channels;
  ClipStreams streams;
  const char *codec;
  const char *pixelFormat;
};

TEST(VideoEndToEnd, FramesAreFilterProcOnTheConvertedInput) {
  // Three- and four-channel inputs must come out as bgr0 and bgra FFV1 in mkv and avi, and as gbrp
  // H.264 in mp4.
  const VideoCase cases[] = {
      {"mkv with audio and subtitles",
       VideoContainer::kMatroska,
       ".mkv",
       3,
       {true, true},
       "ffv1",
       "bgr0"},
      {"mkv with alpha", VideoContainer::kMatroska, ".mkv", 4, {false, false}, "ffv1", "bgra"},
      {"avi with audio", VideoContainer::kAvi, ".avi", 3, {true, false}, "ffv1", "bgr0"},
      {"mp4", VideoContainer::kMp4, ".mp4", 3, {false, false}, "h264", "gbrp"},
  };
  for (const VideoCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Without libx264rgb this case is skipped here and checked by
    // Mp4WithoutLosslessEncoderIsAClearError.
    if (c.container == VideoContainer::kMp4 && !HaveLosslessMp4()) continue;
    TempDir dir;
    // Odd sizes: no encoder or buffer may round them.
    const std::vector<RgbImage> frames = Frames(121, 61, c.channels);
    const std::string input = dir.File(std::string("in") + c.extension);
    const std::string output = dir.File(std::string("out") + c.extension);
    WriteTestClip(input, c.container, frames, kFrameRate, c.streams);

    // --quiet, so any text on stderr is a failure.
    const RunResult run = RunPelloran({"--quiet", "--rect", kRect, input, output});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // Only the input and the output: the run leaves nothing else in the directory.
    EXPECT_EQ(dir.Listing().size(), 2u);

    const DecodedClip in = ReadClip(input);
    const DecodedClip out = ReadClip(output);
    EXPECT_EQ(out.codec, c.codec);
    EXPECT_EQ(out.pixelFormat, c.pixelFormat);
    // av_cmp_q gives 0 only for equal rationals, so 50/2 would pass as well as 25/1.
    EXPECT_EQ(av_cmp_q(out.frameRate, kFrameRate), 0);
    const std::vector<RgbImage> expected = Expected(frames, false);
    ASSERT_EQ(out.frames.size(), expected.size());
    for (size_t index = 0; index < expected.size(); ++index) {
      EXPECT_TRUE(SameImage(expected[index], out.frames[index])) << "frame " << index;
      // The filter must change every frame; otherwise a copy of the input would pass the check
      // above.
      EXPECT_NE(expected[index].samples, frames[index].samples) << "frame " << index;
      // Timestamps compared across time bases: pts 1 at 1/25 equals pts 40 at 1/1000.
      EXPECT_EQ(av_compare_ts(out.pts[index], out.timeBase, in.pts[index], in.timeBase), 0)
          << "timestamp of frame " << index;
    }
    // Audio and subtitle streams must keep their languages, then every packet its type, pts and
    // bytes, in the same order.
    EXPECT_EQ(out.languages, in.languages);
    ASSERT_EQ(out.packets.size(), in.packets.size());
    for (size_t index = 0; index < in.packets.size(); ++index) {
      EXPECT_EQ(out.packets[index].type, in.packets[index].type);
      EXPECT_EQ(out.packets[index].pts, in.packets[index].pts);
      EXPECT_EQ(out.packets[index].data, in.packets[index].data) << "packet " << index;
    }
  }
}

// Runs only without libx264rgb: the command must fail, name the missing encoder and write no
// output file.
TEST(VideoEndToEnd, Mp4WithoutLosslessEncoderIsAClearError) {
  if (HaveLosslessMp4()) GTEST_SKIP() << "this FFmpeg has libx264rgb";
  TempDir dir;
  WriteTestClip(dir.File("in.mkv"), VideoContainer::kMatroska, Frames(40, 30, 3), kFrameRate, {});
  const RunResult run = RunPelloran({"--rect", kRect, dir.File("in.mkv"), dir.File("out.mp4")});
  EXPECT_NE(run.exitCode, 0);
  EXPECT_NE(run.err.find("libx264rgb"), std::string::npos) << run.err;
  EXPECT_EQ(dir.Listing(), (std::vector<std::string>{"in.mkv"}));
}

// A PNG output takes one frame: --frame 3 picks frames[3]; --overwrite lets the second run replace
// the first run's file.
TEST(VideoEndToEnd, PreviewOfOneFrameToPng) {
  TempDir dir;
  const std::vector<RgbImage> frames = Frames(121, 61, 3);
  WriteTestClip(dir.File("in.mkv"), VideoContainer::kMatroska, frames, kFrameRate, {true, true});
  for (const bool preview : {true, false}) {
    SCOPED_TRACE(preview ? "preview" : "saving");
    // The same frame saved with and without --preview, each compared with FilterDirectly in the
    // matching mode.
    std::vector<std::string> arguments{"--rect", kRect, "--frame", "3", "--overwrite"};
    if (preview) arguments.push_back("--preview");
    arguments.push_back(dir.File("in.mkv"));
    arguments.push_back(dir.File("frame.png"));
    const RunResult run = RunPelloran(arguments);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(SameImage(FilterDirectly(frames[3], kTextRect, preview),
                          ReadPngFile(dir.File("frame.png"))));
  }
  // Without --frame, the first frame.
  const RunResult run = RunPelloran(
      {"--rect", kRect, "--preview", "--overwrite", dir.File("in.mkv"), dir.File("frame.png")});
  // Without --frame the PNG must hold the first frame.
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(
      SameImage(FilterDirectly(frames[0], kTextRect, true), ReadPngFile(dir.File("frame.png"))));
}

// --preview with a video output marks every frame, so each must equal FilterDirectly in preview
// mode.
TEST(VideoEndToEnd, PreviewVideoShowsTheRectangleOnEveryFrame) {
  TempDir dir;
  const std::vector<RgbImage> frames = Frames(64, 48, 3);
  WriteTestClip(dir.File("in.mkv"), VideoContainer::kMatroska, frames, kFrameRate, {});
  const RunResult run =
      RunPelloran({"--rect", kRect, "--preview", dir.File("in.mkv"), dir.File("out.mkv")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const DecodedClip out = ReadClip(dir.File("out.mkv"));
  const std::vector<RgbImage> expected = Expected(frames, true);
  ASSERT_EQ(out.frames.size(), expected.size());
  for (size_t index = 0; index < expected.size(); ++index) {
    EXPECT_TRUE(SameImage(expected[index], out.frames[index])) << "frame " << index;
  }
}

// Inexact input turns the lossy stage on, in one line that also says what a
// lossy input's OUTPUT gets; --exact keeps the module alone and warns instead.
TEST(VideoEndToEnd, SaysOnceWhatItDoesWithInexactInput) {
  // written is the text the line adds about OUTPUT, empty where nothing is said; outputFormat is
  // the pixel format OUTPUT must have.
  const struct {
    AVCodecID codec;
    int width;
    const char *output;
    const char *what;
    const char *written;  // what the line adds on OUTPUT
    const char *outputFormat;
  } cases[] = {
      {AV_CODEC_ID_FFV1, 64, "out.mkv", "chroma-subsampled (yuv420p)", "", "bgr0"},
      {AV_CODEC_ID_MPEG4, 64, "out.mkv", "lossy (mpeg4) and chroma-subsampled (yuv420p)",
       "writing H.264 yuv420p, crf 18, preset medium (--lossless for a lossless file)", "yuv420p"},
      // A lossy recording that cannot come back as one says why.
      {AV_CODEC_ID_MPEG4, 62, "out.avi", "lossy (mpeg4) and chroma-subsampled (yuv420p)",
       "writing lossless FFV1 (bgr0) (.avi holds FFV1)", "bgr0"},
      {AV_CODEC_ID_MPEG4, 63, "out.mkv", "lossy (mpeg4) and chroma-subsampled (yuv420p)",
       "writing lossless FFV1 (bgr0) (INPUT's yuv420p at 63 x 48 cannot go to H.264 as decoded)",
       "bgr0"},
  };
  // Each input run twice, without and with --exact, which changes both the message and its level.
  for (const auto &c : cases) {
    for (const bool exact : {false, true}) {
      SCOPED_TRACE(std::string(c.written) + (exact ? ", --exact" : ""));
      TempDir dir;
      // FFV1 gives an exact but subsampled input; MPEG-4 a lossy one. Widths 62 and 63 change what
      // OUTPUT can be.
      WriteSubsampledClip(dir.File("in.mkv"), Frames(c.width, 48, 3), kFrameRate, c.codec);
      std::vector<std::string> arguments = {"--rect", "2,2,58,44", dir.File("in.mkv"),
                                            dir.File(c.output)};
      if (exact) arguments.insert(arguments.begin(), "--exact");
      const RunResult run = RunPelloran(arguments);
      ASSERT_EQ(run.exitCode, 0) << run.err;
      const std::string written = c.written;
      // Without --exact, `written` joins the same line after "; "; for the FFV1 case it is empty,
      // so the line ends at "(--per-frame for each alone)".
      std::string said = exact ? ": its text colours are not exact, so little text may be found\n"
                               : ": tolerant detection (--tolerance 10; --exact for the module "
                                 "alone); each frame filled from the frames 2 s around it "
                                 "(--per-frame for each alone)" +
                                     (written.empty() ? "" : "; " + written) + "\n";
      // With --exact, what OUTPUT gets goes on its own line after the warning, and only when there
      // is something to say.
      if (exact && !written.empty())
        said += "pelloran: " + dir.File("in.mkv") + ": " + written + "\n";
      const std::string line = std::string(exact ? "pelloran: warning: " : "pelloran: ") +
                               dir.File("in.mkv") + " is " + c.what + said;
      // The summary line (and, where nothing was found, its warning) follow.
      EXPECT_EQ(run.err.substr(0, line.size()), line);
      // Searching from past the line: " is <what>" must appear once, so the input is described
      // only once.
      EXPECT_EQ(run.err.find(" is " + std::string(c.what), line.size()), std::string::npos)
          << run.err;
      const DecodedClip out = ReadClip(dir.File(c.output));
      EXPECT_EQ(out.frames.size(), static_cast<size_t>(kFrames));
      // Lossy input to mkv at width 64 keeps yuv420p; the other cases fall back to bgr0 FFV1.
      EXPECT_EQ(out.pixelFormat, c.outputFormat);
    }
  }
}

// Sets the value of each one-byte Matroska element `id` to `value`; returns how many.
int PatchMatroskaByte(std::string &bytes, uint16_t id, uint8_t value) {
  // The EBML size byte of a one-byte value: top bit set, length 1.
  constexpr char kOneByteSize = '\x81';
  // The two-byte ID big-endian, then the size: 0x55B1 is searched as 0x55 0xB1 0x81.
  const std::string element{static_cast<char>(id >> 8), static_cast<char>(id & 0xFF), kOneByteSize};
  int patched = 0;
  // Searching again from at + 1 finds every match, including one that starts inside the previous
  // match.
  for (size_t at = bytes.find(element); at != std::string::npos; at = bytes.find(element, at + 1)) {
    // A match whose value byte would fall past the end stops the scan without writing.
    if (at + element.size() >= bytes.size()) break;
    bytes[at + element.size()] = static_cast<char>(value);
    ++patched;
  }
  return patched;
}

// Matroska's colour elements reach FFmpeg's enums unchecked; a value with no
// meaning must be read as unspecified, never loaded as the enum type.
TEST(VideoEndToEnd, ColourTagsWithoutMeaningAreTakenAsUnspecified) {
  // Matroska's element IDs for the matrix, transfer and primaries.
  constexpr uint16_t kMatrixCoefficients = 0x55B1;
  constexpr uint16_t kTransferCharacteristics = 0x55BA;
  constexpr uint16_t kPrimaries = 0x55BB;
  // A value outside what FFmpeg's colour enums define.
  constexpr uint8_t kUnknownValue = 200;
  TempDir dir;
  WriteSubsampledClip(dir.File("in.mkv"), Frames(64, 48, 3), kFrameRate, AV_CODEC_ID_FFV1, true);
  std::string bytes = ReadFileBytes(dir.File("in.mkv"));
  for (const uint16_t id : {kMatrixCoefficients, kTransferCharacteristics, kPrimaries}) {
    // Exactly one match per ID: the patch hit one element, not a byte string elsewhere that looks
    // like the same element.
    ASSERT_EQ(PatchMatroskaByte(bytes, id, kUnknownValue), 1) << std::hex << id;
  }
  WriteFileBytes(dir.File("in.mkv"), bytes);

  const RunResult run =
      RunPelloran({"--quiet", "--rect", "2,2,60,44", dir.File("in.mkv"), dir.File("out.mkv")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // Nothing said about the tags.
  EXPECT_EQ(run.err, "");
  const VideoReader out(dir.File("out.mkv"));
  // The output is read back with the program's own reader; only primaries and transfer are
  // checked.
  EXPECT_EQ(out.info().colorPrimaries, AVCOL_PRI_UNSPECIFIED);
  EXPECT_EQ(out.info().colorTransfer, AVCOL_TRC_UNSPECIFIED);
  EXPECT_EQ(ReadClip(dir.File("out.mkv")).frames.size(), static_cast<size_t>(kFrames));
}

// /dev/null as OUTPUT with a video input must be accepted, with nothing said under --quiet.
TEST(VideoEndToEnd, DevNullTakesAVideo) {
  TempDir dir;
  WriteTestClip(dir.File("in.mkv"), VideoContainer::kMatroska, Frames(40, 30, 3), kFrameRate,
                {true, false});
  const RunResult run =
      RunPelloran({"--quiet", "--rect", "1,1,8,8", dir.File("in.mkv"), "/dev/null"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace pelloran::cli_test
