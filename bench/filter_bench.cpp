// FilterProc against the memory floor, called through the built module as a host would.
//
// Each case restores the frame from a pristine copy before every timed call (outside the
// timing), then times one FilterProc call; in the same iteration it restores again and
// times the floor (mask reset plus one read of the frame) on the same buffers. The counter
// floor_ratio is the case's total time over the floor's total time in the same run, so it
// holds on a noisy machine. `marked` is the share of the rectangle's pixels marked.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_frames.h"
#include "bench/memory_floor.h"
#include "cli/host/module_loader.h"
#include "host/filter.h"

namespace pelloran::bench {
namespace {

using Clock = std::chrono::steady_clock;

const FrameGeometry kGeometries[] = {
    {"1080p", 1920, 1080, 1920, 1088},
    {"2160p", 3840, 2160, 3840, 2160},
};

const Content kContents[] = {Content::kChatLog, Content::kNatural, Content::kFlat,
                             Content::kDenseText};

enum class Rectangle { kWholeFrame, kLogBox };

const char *RectangleName(Rectangle rectangle) {
  return rectangle == Rectangle::kWholeFrame ? "whole" : "box_400x170";
}

// Track values x, y, w, h.
std::array<int, 4> TrackFor(const FrameGeometry &geometry, Rectangle rectangle) {
  if (rectangle == Rectangle::kWholeFrame) return {1, 1, geometry.w, geometry.h};
  const LogBox box = LogBoxOf(geometry);
  return {box.x, box.y, box.w, box.h};
}

// Loads the module once and calls it the way the editor does.
class BenchHost {
 public:
  BenchHost() {
    const char *override = std::getenv("PELLORAN_MODULE");
    const std::string path = override ? override : PELLORAN_MODULE_PATH;
    std::string error;
    if (!library_.Open(path, error)) throw std::runtime_error(error);
    filter_ = *library_.getFilterTable()();
    exfunc_.is_saving = [](void *) -> BOOL { return FALSE; };
    exfunc_.filter_window_update = [](FILTER *) -> BOOL { return TRUE; };
    filter_.exfunc = &exfunc_;
    filter_.check = check_;
  }

  void Run(const std::array<int, 4> &track, FILTER_PROC_INFO &info) {
    track_ = track;
    filter_.track = track_.data();
    filter_.func_proc(&filter_, &info);
  }

 private:
  ModuleLibrary library_;
  FILTER filter_{};
  EXFUNC exfunc_{};
  std::array<int, 4> track_{};
  int check_[1] = {0};
};

BenchHost &Host() {
  static BenchHost host;
  return host;
}

// The two host buffers of one geometry, and the pristine frames of each content.
struct Buffers {
  std::vector<PIXEL_YC> edit;
  std::vector<PIXEL_YC> mask;
  std::map<Content, std::vector<PIXEL_YC>> pristine;
};

Buffers &BuffersFor(const FrameGeometry &geometry) {
  static std::map<std::string, std::unique_ptr<Buffers>> all;
  std::unique_ptr<Buffers> &buffers = all[geometry.name];
  if (!buffers) {
    buffers = std::make_unique<Buffers>();
    const size_t capacity = static_cast<size_t>(geometry.maxW) * geometry.maxH;
    buffers->edit.assign(capacity, PIXEL_YC{0, 0, 0});
    // The host lends a scratch buffer with leftovers in it.
    buffers->mask.assign(capacity, PIXEL_YC{4096, 0, 0});
  }
  return *buffers;
}

const std::vector<PIXEL_YC> &PristineFrame(const FrameGeometry &geometry, Content content) {
  Buffers &buffers = BuffersFor(geometry);
  auto found = buffers.pristine.find(content);
  if (found == buffers.pristine.end()) {
    found = buffers.pristine.emplace(content, MakeFrame(geometry, content)).first;
  }
  return found->second;
}

FILTER_PROC_INFO InfoFor(const FrameGeometry &geometry, Buffers &buffers) {
  FILTER_PROC_INFO info{};
  info.ycp_edit = buffers.edit.data();
  info.ycp_temp = buffers.mask.data();
  info.w = geometry.w;
  info.h = geometry.h;
  info.max_w = geometry.maxW;
  info.max_h = geometry.maxH;
  return info;
}

void Restore(std::vector<PIXEL_YC> &edit, const std::vector<PIXEL_YC> &pristine) {
  std::memcpy(edit.data(), pristine.data(), pristine.size() * sizeof(PIXEL_YC));
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double TimedFloor(const FrameGeometry &geometry, Buffers &buffers) {
  const Clock::time_point start = Clock::now();
  const uint64_t digest = MemoryFloor(buffers.mask.data(), buffers.edit.data(),
                                      static_cast<int64_t>(geometry.maxW) * geometry.maxH);
  const double seconds = SecondsSince(start);
  benchmark::DoNotOptimize(digest);
  return seconds;
}

// Share of the work rectangle's pixels that the filter marks on this frame.
double MarkedShare(const FrameGeometry &geometry, Content content, Rectangle rectangle) {
  Buffers &buffers = BuffersFor(geometry);
  Restore(buffers.edit, PristineFrame(geometry, content));
  FILTER_PROC_INFO info = InfoFor(geometry, buffers);
  const std::array<int, 4> track = TrackFor(geometry, rectangle);
  Host().Run(track, info);
  const int x0 = track[0], y0 = track[1];
  const int x1 = std::min(x0 + track[2], geometry.w - 1);
  const int y1 = std::min(y0 + track[3], geometry.h - 1);
  int64_t marked = 0;
  for (int row = y0; row < y1; ++row) {
    for (int column = x0; column < x1; ++column) {
      const PIXEL_YC &p = buffers.mask[static_cast<size_t>(row) * geometry.maxW + column];
      if (p.y == 4096 && p.cb == 0 && p.cr == 0) ++marked;
    }
  }
  return static_cast<double>(marked) / (static_cast<double>(x1 - x0) * (y1 - y0));
}

void BM_FilterProc(benchmark::State &state, FrameGeometry geometry, Content content,
                   Rectangle rectangle) {
  Buffers &buffers = BuffersFor(geometry);
  const std::vector<PIXEL_YC> &pristine = PristineFrame(geometry, content);
  const std::array<int, 4> track = TrackFor(geometry, rectangle);
  const double marked = MarkedShare(geometry, content, rectangle);

  double filterSeconds = 0;
  double floorSeconds = 0;
  for (auto _ : state) {
    Restore(buffers.edit, pristine);
    FILTER_PROC_INFO info = InfoFor(geometry, buffers);
    const Clock::time_point start = Clock::now();
    Host().Run(track, info);
    const double seconds = SecondsSince(start);
    state.SetIterationTime(seconds);
    filterSeconds += seconds;

    Restore(buffers.edit, pristine);
    floorSeconds += TimedFloor(geometry, buffers);
  }
  state.counters["floor_ratio"] = filterSeconds / floorSeconds;
  state.counters["marked"] = marked;
}

void BM_Floor(benchmark::State &state, FrameGeometry geometry) {
  Buffers &buffers = BuffersFor(geometry);
  const std::vector<PIXEL_YC> &pristine = PristineFrame(geometry, Content::kNatural);
  for (auto _ : state) {
    Restore(buffers.edit, pristine);
    state.SetIterationTime(TimedFloor(geometry, buffers));
  }
  state.counters["floor_ratio"] = 1.0;
}

void RegisterAll() {
  for (const FrameGeometry &geometry : kGeometries) {
    benchmark::RegisterBenchmark((std::string("Floor/") + geometry.name).c_str(), BM_Floor,
                                 geometry)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    for (const Rectangle rectangle : {Rectangle::kWholeFrame, Rectangle::kLogBox}) {
      for (const Content content : kContents) {
        const std::string name = std::string("FilterProc/") + geometry.name + "/" +
                                 ContentName(content) + "/" + RectangleName(rectangle);
        benchmark::RegisterBenchmark(name.c_str(), BM_FilterProc, geometry, content, rectangle)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
}

}  // namespace
}  // namespace pelloran::bench

int main(int argc, char **argv) {
  pelloran::bench::RegisterAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
