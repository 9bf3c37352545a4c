// The temporal stage's own cost per frame, in steady state with a window of
// two seconds at 30 fps: a 400 x 170 chat log at the bottom left of a 1080p
// picture, over a still scene with the log scrolling, a panning scene, a
// scene where nothing moves (every source is looked at and none helps), and
// a log of long lines close together over a scene panning two pixels a frame
// (as tools/bench-clip.py makes for the end-to-end runs).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "cli/restore/ring_fill.h"
#include "cli/temporal/temporal_stage.h"
#include "tools/sample/scene.h"

namespace pelloran {
namespace {

constexpr int kWidth = 1920, kHeight = 1080;
constexpr WorkRectangle kRect{80, 820, 480, 990};
constexpr int kWindow = 60;
constexpr int kFrames = 2 * kWindow + 8;

enum Motion { kScroll, kPan, kStill, kDensePan };

struct Frame {
  RgbImage decoded;
  RgbImage spatial;
  MarkMap marks;
};

std::vector<Frame> MakeFrames(Motion motion) {
  const WorkRectangle area = TemporalArea(kRect, kWidth, kHeight);
  RgbImage scene(area.width() + 2 * kFrames, area.height(), 3);
  sample::DrawBackground(scene, 0, 11);
  const char *lines[] = {"[12:04] PLAYER ONE JOINED", "[12:05] HP 100  MP 42",
                         "> GOOD GAME, WELL PLAYED!", "[12:06] SCORE 3 - 1",
                         "[12:07] READY FOR ROUND 2", "[12:08] BRB"};
  const char *longLines[] = {
      "[21:04] ARDEN: ANYONE UP FOR A RAID?",  "[21:04] MIRA JOINED THE PARTY.",
      "[21:05] LOOT: EMBER SHARD X3 FOUND",    "[21:05] TOBIAS: GG WP, BRUTAL BOSS",
      "[21:06] KESTREL SLAIN BY A CAVE TROLL", "[21:06] QUEST: FIND THE CARAVAN 2/5",
      "[21:07] VERA: MEET AT THE NORTH GATE",  "[21:07] ARDEN: OMW, 2 MINUTES"};
  std::mt19937 random(3);
  std::uniform_int_distribution<int> noise(-3, 3);
  std::vector<Frame> frames(kFrames);
  for (int index = 0; index < kFrames; ++index) {
    Frame &frame = frames[static_cast<size_t>(index)];
    const int left = motion == kPan ? index : motion == kDensePan ? 2 * index : 0;
    RgbImage clean(area.width(), area.height(), 3);
    for (int y = 0; y < area.height(); ++y) {
      std::copy_n(scene.row(y) + left * 3, clean.rowBytes(), clean.row(y));
    }
    RgbImage picture = clean;
    // Rows of the log move up two pixels a frame while it scrolls.
    const int scrolled = motion == kScroll ? (index * 2) % 38 : 0;
    if (motion == kDensePan) {
      for (int line = 0; line < 8; ++line) {
        sample::DrawShadowedText(picture, kRect.x0 - area.x0 + 2,
                                 kRect.y0 - area.y0 + 2 + line * 21, longLines[line],
                                 sample::Colour{250, 220, 60}, 2);
      }
    }
    for (int line = 0; line < 5 && motion != kDensePan; ++line) {
      const int top = kRect.y0 - area.y0 + 8 + line * 38 - scrolled;
      if (top < kRect.y0 - area.y0 + 2) continue;
      sample::DrawShadowedText(picture, kRect.x0 - area.x0 + 8, top, lines[(line + index / 19) % 6],
                               sample::Colour{250, 220, 60}, 2);
    }
    frame.marks.rect = kRect;
    frame.marks.marked.assign(static_cast<size_t>(kRect.area()), 0);
    std::vector<uint8_t> repaint(static_cast<size_t>(area.area()), 0);
    for (int y = kRect.y0; y < kRect.y1; ++y) {
      for (int x = kRect.x0; x < kRect.x1; ++x) {
        const size_t at = static_cast<size_t>(y - area.y0) * area.width() + (x - area.x0);
        if (std::equal(picture.samples.begin() + static_cast<long>(at * 3),
                       picture.samples.begin() + static_cast<long>(at * 3 + 3),
                       clean.samples.begin() + static_cast<long>(at * 3))) {
          continue;
        }
        frame.marks.marked[static_cast<size_t>(y - kRect.y0) * kRect.width() + (x - kRect.x0)] = 1;
        ++frame.marks.count;
        for (int dy = -1; dy <= 1; ++dy) {
          for (int dx = -1; dx <= 1; ++dx) {
            repaint[at + static_cast<size_t>(dy * area.width() + dx)] = 1;
          }
        }
      }
    }
    for (uint8_t &sample : picture.samples) {
      sample = static_cast<uint8_t>(std::clamp(sample + noise(random), 0, 255));
    }
    frame.decoded = picture;
    FillFromSurroundings(picture, WorkRectangle{0, 0, area.width(), area.height()}, repaint);
    frame.spatial = std::move(picture);
  }
  return frames;
}

void BM_TemporalStage(benchmark::State &state) {
  const Motion motion = static_cast<Motion>(state.range(0));
  const std::vector<Frame> frames = MakeFrames(motion);
  const WorkRectangle area = TemporalArea(kRect, kWidth, kHeight);
  TemporalStage stage(area, kRect, kWindow);
  std::vector<TemporalFrame> finished;
  int index = 0;
  // The window filled first, so every timed push finishes one frame.
  for (; index < kWindow + 4; ++index) {
    const Frame &frame = frames[static_cast<size_t>(index)];
    stage.Push(index, frame.decoded, frame.spatial, frame.marks, finished);
  }
  for (auto _ : state) {
    state.PauseTiming();
    const Frame &frame = frames[static_cast<size_t>(index % kFrames)];
    RgbImage decoded = frame.decoded;
    RgbImage spatial = frame.spatial;
    finished.clear();
    state.ResumeTiming();
    stage.Push(index, std::move(decoded), std::move(spatial), frame.marks, finished);
    ++index;
  }
  state.counters["from_others_%"] =
      100.0 * static_cast<double>(stage.totals().fromOthers) /
      static_cast<double>(std::max<int64_t>(1, stage.totals().repainted));
  state.counters["held_MB"] = static_cast<double>(stage.bytesHeld()) / 1e6;
}

BENCHMARK(BM_TemporalStage)
    ->Name("TemporalStage/1080p/box400x170/window60")
    ->ArgName("scroll0_pan1_still2_densepan3")
    ->Arg(kScroll)
    ->Arg(kPan)
    ->Arg(kStill)
    ->Arg(kDensePan)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pelloran

BENCHMARK_MAIN();
