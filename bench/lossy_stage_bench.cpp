// The lossy-input stage on a 1080p frame with a chat log in a 400 x 170 box:
// each step the command adds around the module's call, and the whole frame
// (the steps plus the module's call) as the command runs it.
#include <benchmark/benchmark.h>

#include <optional>
#include <random>

#include "cli/host/filter_host.h"
#include "cli/host/frame_processor.h"
#include "cli/restore/lossy_stage.h"
#include "tools/sample/scene.h"

namespace pelloran {
namespace {

constexpr int kWidth = 1920, kHeight = 1080;
constexpr std::array<int, 4> kBox = {80, 820, 400, 170};

// The sample's log lines with codec-like noise on every sample, so that the
// stage has as much to clean as in a decoded H.264 frame.
RgbImage NoisyChatFrame() {
  RgbImage image(kWidth, kHeight, 3);
  sample::DrawBackground(image, 0, 5);
  const char *lines[] = {"[12:04] PLAYER ONE JOINED", "[12:05] HP 100  MP 42",
                         "> GOOD GAME, WELL PLAYED!", "[12:06] SCORE 3 - 1"};
  const sample::Colour colours[] = {
      {255, 255, 255}, {250, 220, 60}, {80, 210, 255}, {255, 120, 160}};
  for (int line = 0; line < 4; ++line) {
    sample::DrawShadowedText(image, kBox[0] + 8, kBox[1] + 8 + line * 38, lines[line],
                             colours[line], 2);
  }
  std::mt19937 random(3);
  std::uniform_int_distribution<int> noise(-5, 5);
  for (uint8_t &sample : image.samples)
    sample = static_cast<uint8_t>(std::clamp(sample + noise(random), 0, 255));
  return image;
}

struct StageFixture {
  FilterHost host{PELLORAN_MODULE_PATH};
  FrameProcessor processor{host, kWidth, kHeight};
  std::optional<LossyStage> stage;
  RgbImage picture = NoisyChatFrame();
  std::vector<PIXEL_YC> converted;
  StageFixture() {
    processor.PlaceRectangle(PictureRect{kBox[0], kBox[1], kBox[2], kBox[3]}, false);
    stage.emplace(processor.geometry(), processor.workRectangle(), kDefaultTolerance);
    converted.resize(static_cast<size_t>(processor.geometry().capacity()));
    processor.ToModuleFrame(picture, converted.data());
  }
};

StageFixture &Fixture() {
  static StageFixture fixture;
  return fixture;
}

void BM_Prepare(benchmark::State &state) {
  StageFixture &f = Fixture();
  std::vector<PIXEL_YC> edit = f.converted;
  for (auto _ : state) {
    state.PauseTiming();
    edit = f.converted;
    state.ResumeTiming();
    f.stage->Prepare(edit.data());
    benchmark::ClobberMemory();
  }
}

void BM_TakeMarksAndFinish(benchmark::State &state) {
  StageFixture &f = Fixture();
  std::vector<PIXEL_YC> edit = f.converted;
  f.stage->Prepare(edit.data());
  f.processor.Filter(edit.data(), 0, 1);
  RgbImage image = f.picture;
  MarkMap marks;
  for (auto _ : state) {
    state.PauseTiming();
    image.samples = f.picture.samples;
    state.ResumeTiming();
    f.stage->TakeMarks(f.processor.marks(), marks);
    f.stage->Finish(image, marks);
  }
  state.counters["marks"] = static_cast<double>(marks.count);
}

// The whole frame on one thread: what the stage adds is this less FilterProc alone.
void BM_FrameWithStage(benchmark::State &state) {
  StageFixture &f = Fixture();
  std::vector<PIXEL_YC> edit = f.converted;
  RgbImage image = f.picture;
  MarkMap marks;
  const bool withStage = state.range(0) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    edit = f.converted;
    image.samples = f.picture.samples;
    state.ResumeTiming();
    if (withStage) f.stage->Prepare(edit.data());
    f.processor.Filter(edit.data(), 0, 1);
    if (withStage) {
      f.stage->TakeMarks(f.processor.marks(), marks);
      f.stage->Finish(image, marks);
    }
  }
}

BENCHMARK(BM_Prepare)->Name("LossyStage/1080p/box400x170/prepare")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TakeMarksAndFinish)
    ->Name("LossyStage/1080p/box400x170/marks_and_fill")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameWithStage)
    ->Name("LossyStage/1080p/box400x170/frame")
    ->ArgName("stage")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pelloran

BENCHMARK_MAIN();
