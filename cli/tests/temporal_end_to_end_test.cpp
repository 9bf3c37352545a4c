// The command fills a video's text from the frames around it by default: a
// log scrolling over a still scene comes back closer to the scene than each
// frame filled on its own, and a clip without text comes back unchanged. Each
// frame is decoded twice rather than held through the look-ahead, and written
// as if it had been held; a part borrows from the frames just outside it.
#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

#include "cli/host/filter_host.h"
#include "cli/host/frame_area.h"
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

}  // namespace
}  // namespace pelloran::cli_test
