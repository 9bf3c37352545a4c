// The command fills a video's text from the frames around it by default: a
// log scrolling over a still scene comes back closer to the scene than each
// frame filled on its own, and a clip without text comes back unchanged. Each
// frame is decoded twice rather than held through the look-ahead, and written
// as if it had been held; a part borrows from the frames just outside it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>

#include "cli/host/filter_host.h"
#include "cli/host/frame_area.h"
#include "cli/media/jpeg_io.h"
#include "cli/media/rotation.h"
#include "cli/media/video_reader.h"
#include "cli/media/yuv_area.h"
#include "cli/pipeline/area_eraser.h"
#include "cli/restore/lossy_stage.h"
#include "cli/temporal/temporal_stage.h"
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

// The scene with two lines of a log over it, at `top(frame)`.
std::vector<RgbImage> WithLog(std::vector<RgbImage> frames, const std::function<int(int)> &top) {
  for (int frame = 0; frame < static_cast<int>(frames.size()); ++frame) {
    RgbImage &image = frames[static_cast<size_t>(frame)];
    sample::DrawShadowedText(image, 14, top(frame), "HP 100 MP 42", sample::Colour{255, 255, 255},
                             2);
    sample::DrawShadowedText(image, 14, top(frame) + 20, "GOOD GAME", sample::Colour{250, 220, 60},
                             2);
  }
  return frames;
}

// The log rising two pixels a frame.
std::vector<RgbImage> WithScrollingLog(std::vector<RgbImage> frames) {
  return WithLog(std::move(frames), [](int frame) { return 60 - 2 * frame; });
}

// Mean absolute difference of `a` from `b` where the log was drawn (the
// pixels where `drawn` differs from `scene`, and those within `reach` of
// them), over every frame.
double ErrorUnderTheLog(const std::vector<RgbImage> &a, const std::vector<RgbImage> &b,
                        const std::vector<RgbImage> &drawn, const std::vector<RgbImage> &scene,
                        int reach = 1) {
  double sum = 0;
  int64_t count = 0;
  for (size_t frame = 0; frame < std::min(a.size(), b.size()); ++frame) {
    for (int y = reach; y + reach < kH; ++y) {
      for (int x = reach; x + reach < kW; ++x) {
        bool underLog = false;
        for (int dy = -reach; dy <= reach; ++dy) {
          for (int dx = -reach; dx <= reach; ++dx) {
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

// What the command writes across frames, made the plainest way: the clip's
// frames decoded once and each held whole until the temporal stage gives its
// area back, with the module and the stage called as the command calls them.
// Frames `first` to `last` are written; the others only lend themselves to
// the stage. With `yuv` the frames stay as decoded but for the pixels the
// erasure changed (H.264 output), otherwise they are turned into RGB.
std::vector<RgbImage> HoldingEveryFrame(const std::string &path, const PictureRect &rect, bool yuv,
                                        int first, int last) {
  FilterHost host(PELLORAN_MODULE_PATH);
  VideoReader reader(path);
  if (yuv) reader.KeepYuvFrames();
  const VideoInfo &info = reader.info();
  const int chroma = yuv ? 2 : 1;
  const std::vector<FrameArea> areas = GroupIntoAreas({rect}, info.width, info.height, chroma,
                                                      chroma, std::max(kAreaMargin, kMotionMargin));
  EXPECT_EQ(areas.size(), 1u);
  const FrameArea &area = areas.front();
  AreaEraser eraser(host, area, false, kDefaultTolerance);
  TemporalStage stage(WorkRectangle{0, 0, area.width(), area.height()},
                      eraser.processor().workRectangle(),
                      WindowFrames(kDefaultWindowSeconds, av_q2d(info.frameRate)));
  std::optional<YuvArea> yuvArea;
  if (yuv) {
    yuvArea.emplace(reader.pixelFormat(), info.width, info.height, info.yuvMatrix, info.yuvRange,
                    area.area);
  }
  std::vector<AvFramePtr> held;
  std::vector<RgbImage> heldPictures, decodedAreas;
  std::vector<TemporalFrame> finished;
  const auto putBack = [&] {
    for (const TemporalFrame &done : finished) {
      const size_t index = static_cast<size_t>(done.index);
      if (yuv) {
        yuvArea->WriteChanged(decodedAreas[index], done.area, *held[index]);
      } else {
        PasteArea(done.area, area.area, heldPictures[index]);
      }
    }
    finished.clear();
  };
  AreaEraser::Work work = eraser.MakeWork(3);
  for (int index = 0;;) {
    const VideoReader::Item item = reader.Next();
    if (item == VideoReader::Item::kEnd) break;
    if (item != VideoReader::Item::kFrame) continue;
    if (yuv) {
      held.push_back(MakeFrame());
      av_frame_move_ref(held.back().get(), &reader.yuvFrame());
      yuvArea->ToRgb(*held.back(), work.decoded);
    } else {
      heldPictures.push_back(reader.frame());
      CopyArea(heldPictures.back(), area.area, work.decoded);
    }
    decodedAreas.push_back(work.decoded);
    eraser.Prepare(work);
    eraser.Erase(work, index, static_cast<int>(info.frameCount));
    stage.Push(index, work.decoded, work.erased, work.marks, index >= first && index <= last,
               finished);
    putBack();
    ++index;
  }
  stage.Flush(finished);
  putBack();
  std::vector<RgbImage> written;
  SwsContextPtr scaler;
  RgbImage stored;
  for (int index = first; index <= last; ++index) {
    if (yuv) {
      written.emplace_back();
      DecodedToRgb(*held[static_cast<size_t>(index)], info, path, scaler, stored, written.back());
    } else {
      written.push_back(heldPictures[static_cast<size_t>(index)]);
    }
  }
  return written;
}

// Decoding each frame a second time when it is written gives what holding it
// gave, bit for bit, in RGB and in YUV, for the whole clip and for a part.
TEST(TemporalEndToEnd, FramesDecodedTwiceComeOutAsFramesHeld) {
  TempDir dir;
  WriteH264Clip(dir.File("log.mkv"), VideoContainer::kMatroska, WithScrollingLog(StillScene()),
                kFrameRate, YuvColours{}, {});
  const struct {
    const char *name;
    std::vector<std::string> options;
    bool yuv;
    int first, last;
  } cases[] = {
      {"lossless RGB", {"--lossless"}, false, 0, kFrames - 1},
      {"lossless H.264 in the input's YUV", {"--crf", "0"}, true, 0, kFrames - 1},
      {"a part", {"--lossless", "--from", "0.4", "--to", "0.72"}, false, 10, 17},
      {"a part in YUV", {"--crf", "0", "--from", "0.4", "--to", "0.72"}, true, 10, 17},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = c.options;
    arguments.insert(arguments.end(), {"--quiet", "--overwrite", "--rect", kRect,
                                       dir.File("log.mkv"), dir.File("out.mkv")});
    const RunResult run = RunPelloran(arguments);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<RgbImage> out = ReadClip(dir.File("out.mkv")).frames;
    const std::vector<RgbImage> expected =
        HoldingEveryFrame(dir.File("log.mkv"), PictureRect{8, 8, 176, 96}, c.yuv, c.first, c.last);
    ASSERT_EQ(out.size(), expected.size());
    for (size_t frame = 0; frame < out.size(); ++frame) {
      EXPECT_TRUE(SameImage(expected[frame], out[frame])) << "frame " << frame;
    }
  }
}

// The first frame of a part after a log that scrolled, or its last before a
// log that starts to scroll, comes back closer to the scene than the same
// frames written as a clip of their own, where the log stands still in all.
TEST(TemporalEndToEnd, APartBorrowsFromTheFramesJustOutsideIt) {
  constexpr int kPartStart = 12;
  const struct {
    const char *name;
    std::vector<std::string> part;
    std::function<int(int)> top;
    int firstWritten, lastWritten;  // of the whole clip
    int boundary;                   // the frame next to the outside
  } cases[] = {
      {"--from, the log scrolling before it",
       {"--from", "0.48"},
       [](int frame) { return 40 + 2 * std::max(0, kPartStart - frame); },
       kPartStart,
       kFrames - 1,
       kPartStart},
      {"--to, the log scrolling after it",
       {"--to", "0.48"},
       [](int frame) { return 40 + 2 * std::max(0, frame - (kPartStart - 1)); },
       0,
       kPartStart - 1,
       kPartStart - 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::vector<RgbImage> scene = StillScene();
    const std::vector<RgbImage> drawn = WithLog(scene, c.top);
    // FFV1 in 4:2:0, read through the lossy stage: no codec noise hides
    // what other frames bring back of the scene's grain.
    WriteSubsampledClip(dir.File("clean.mkv"), scene, kFrameRate);
    WriteSubsampledClip(dir.File("log.mkv"), drawn, kFrameRate);
    const std::vector<RgbImage> partAlone(drawn.begin() + c.firstWritten,
                                          drawn.begin() + c.lastWritten + 1);
    WriteSubsampledClip(dir.File("alone.mkv"), partAlone, kFrameRate);
    std::vector<std::string> arguments{"--quiet", "--tolerant", "--rect", kRect};
    arguments.insert(arguments.end(), c.part.begin(), c.part.end());
    arguments.insert(arguments.end(), {dir.File("log.mkv"), dir.File("part.mkv")});
    RunResult run = RunPelloran(arguments);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    run = RunPelloran({"--quiet", "--tolerant", "--rect", kRect, dir.File("alone.mkv"),
                       dir.File("alone-out.mkv")});
    ASSERT_EQ(run.exitCode, 0) << run.err;

    const std::vector<RgbImage> part = ReadClip(dir.File("part.mkv")).frames;
    const std::vector<RgbImage> alone = ReadClip(dir.File("alone-out.mkv")).frames;
    // The frames borrowed from are not written.
    ASSERT_EQ(part.size(), partAlone.size());
    ASSERT_EQ(alone.size(), partAlone.size());
    const size_t at = static_cast<size_t>(c.boundary - c.firstWritten);
    const size_t boundary = static_cast<size_t>(c.boundary);
    const std::vector<RgbImage> clean{ReadClip(dir.File("clean.mkv")).frames[boundary]};
    const std::vector<RgbImage> drawnThere{drawn[boundary]}, sceneThere{scene[boundary]};
    const double borrowedError = ErrorUnderTheLog({part[at]}, clean, drawnThere, sceneThere, 0);
    const double aloneError = ErrorUnderTheLog({alone[at]}, clean, drawnThere, sceneThere, 0);
    RecordProperty("borrowed", std::to_string(borrowedError));
    RecordProperty("alone", std::to_string(aloneError));
    EXPECT_LT(borrowedError, 0.5 * aloneError)
        << "borrowed " << borrowedError << ", alone " << aloneError;
  }
}

// Audio and subtitles go to the output as when each frame is filled alone,
// for the whole clip and for a part.
TEST(TemporalEndToEnd, OtherStreamsGoAsWithEachFrameAlone) {
  TempDir dir;
  WriteH264Clip(dir.File("log.mkv"), VideoContainer::kMatroska, WithScrollingLog(StillScene()),
                kFrameRate, YuvColours{}, ClipStreams{true, true});
  for (const std::vector<std::string> &part :
       {std::vector<std::string>{}, std::vector<std::string>{"--from", "0.3", "--to", "0.7"}}) {
    SCOPED_TRACE(part.empty() ? "the whole clip" : "a part");
    for (const char *output : {"across.mkv", "alone.mkv"}) {
      std::vector<std::string> arguments{"--quiet", "--overwrite", "--rect", kRect};
      if (std::string(output) == "alone.mkv") arguments.push_back("--per-frame");
      arguments.insert(arguments.end(), part.begin(), part.end());
      arguments.insert(arguments.end(), {dir.File("log.mkv"), dir.File(output)});
      const RunResult run = RunPelloran(arguments);
      ASSERT_EQ(run.exitCode, 0) << run.err;
    }
    const DecodedClip across = ReadClip(dir.File("across.mkv"));
    const DecodedClip alone = ReadClip(dir.File("alone.mkv"));
    EXPECT_EQ(across.pts, alone.pts);
    ASSERT_EQ(across.packets.size(), alone.packets.size());
    EXPECT_GT(across.packets.size(), 4u);
    for (size_t at = 0; at < across.packets.size(); ++at) {
      const PacketRecord &a = across.packets[at], &b = alone.packets[at];
      EXPECT_TRUE(a.type == b.type && a.pts == b.pts && a.duration == b.duration &&
                  a.data == b.data)
          << "packet " << at;
    }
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
