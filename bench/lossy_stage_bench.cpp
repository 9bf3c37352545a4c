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

// A chat log in the box with codec-like noise on every sample, so that the
// stage has as much to clean as in a decoded H.264 frame. Sparse: four short
// lines. Dense: seven lines filling the box, as the end-to-end clip's log,
// about half the box repainted.
enum class Log { kSparse, kDense };

RgbImage NoisyChatFrame(Log log) {
  RgbImage image(kWidth, kHeight, 3);
  sample::DrawBackground(image, 0, 5);
  const char *lines[] = {"[12:04] PLAYER ONE JOINED",       "[12:05] HP 100  MP 42",
                         "> GOOD GAME, WELL PLAYED!",       "[12:06] SCORE 3 - 1",
                         "[12:07] PLAYER TWO: REMATCH?",    "[12:07] PLAYER ONE: SURE, 5 MIN",
                         "[12:08] SERVER RESTART IN 10 MIN"};
  const sample::Colour colours[] = {
      {255, 255, 255}, {250, 220, 60}, {80, 210, 255}, {255, 120, 160}};
  const int lineCount = log == Log::kDense ? 7 : 4;
  const int lineStep = log == Log::kDense ? 23 : 38;
  for (int line = 0; line < lineCount; ++line) {
    sample::DrawShadowedText(image, kBox[0] + 8, kBox[1] + 4 + line * lineStep, lines[line],
                             colours[line % 4], 2);
  }
  std::mt19937 random(3);
  std::uniform_int_distribution<int> noise(-5, 5);
  for (uint8_t &sample : image.samples)
    sample = static_cast<uint8_t>(std::clamp(sample + noise(random), 0, 255));
  return image;
}

// The box, or with `whole` the whole picture as a search looks at it.
struct StageFixture {
  FilterHost host{PELLORAN_MODULE_PATH};
  FrameProcessor processor{host, kWidth, kHeight};
  std::optional<LossyStage> stage;
  RgbImage picture;
  std::vector<PIXEL_YC> converted;
  explicit StageFixture(Log log, bool whole = false) : picture(NoisyChatFrame(log)) {
    processor.PlaceRectangle(whole ? PictureRect{0, 0, kWidth, kHeight}
                                   : PictureRect{kBox[0], kBox[1], kBox[2], kBox[3]},
                             false);
    stage.emplace(processor.geometry(), processor.workRectangle(), kDefaultTolerance);
    converted.resize(static_cast<size_t>(processor.geometry().capacity()));
    processor.ToModuleFrame(picture, converted.data());
  }
};

StageFixture &Fixture(const benchmark::State &state) {
  static StageFixture sparse(Log::kSparse), dense(Log::kDense);
  return state.range(0) != 0 ? dense : sparse;
}

void BM_Prepare(benchmark::State &state) {
  StageFixture &f = Fixture(state);
  std::vector<PIXEL_YC> edit = f.converted;
  for (auto _ : state) {
    state.PauseTiming();
    edit = f.converted;
    state.ResumeTiming();
    f.stage->Prepare(edit.data());
    benchmark::ClobberMemory();
  }
}

// Cleaning the whole picture, as the search does on each frame it looks at.
void BM_PrepareWholeFrame(benchmark::State &state) {
  static StageFixture whole(Log::kDense, true);
  std::vector<PIXEL_YC> edit = whole.converted;
  for (auto _ : state) {
    state.PauseTiming();
    edit = whole.converted;
    state.ResumeTiming();
    whole.stage->Prepare(edit.data());
    benchmark::ClobberMemory();
  }
}

// Converting the whole picture for the module, as the search does on each
// frame it looks at.
void BM_ToModuleFrameWhole(benchmark::State &state) {
  static StageFixture whole(Log::kDense, true);
  std::vector<PIXEL_YC> edit = whole.converted;
  for (auto _ : state) {
    whole.processor.ToModuleFrame(whole.picture, edit.data());
    benchmark::ClobberMemory();
  }
}

void BM_TakeMarksAndFinish(benchmark::State &state) {
  StageFixture &f = Fixture(state);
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
  StageFixture &f = Fixture(state);
  std::vector<PIXEL_YC> edit = f.converted;
  RgbImage image = f.picture;
  MarkMap marks;
  const bool withStage = state.range(1) != 0;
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

// Arguments: the log (0 sparse, 1 dense), and for the whole frame whether
// the stage runs.
BENCHMARK(BM_Prepare)
    ->Name("LossyStage/1080p/box400x170/prepare")
    ->ArgName("dense")
    ->DenseRange(0, 1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrepareWholeFrame)
    ->Name("LossyStage/1080p/whole/prepare")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToModuleFrameWhole)
    ->Name("LossyStage/1080p/whole/to_module_frame")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TakeMarksAndFinish)
    ->Name("LossyStage/1080p/box400x170/marks_and_fill")
    ->ArgName("dense")
    ->DenseRange(0, 1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameWithStage)
    ->Name("LossyStage/1080p/box400x170/frame")
    ->ArgNames({"dense", "stage"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pelloran

BENCHMARK_MAIN();
