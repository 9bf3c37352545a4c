#include "cli/jobs/erase_frame.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "cli/cli_error.h"
#include "cli/interrupt.h"
#include "cli/jobs/erase_video.h"
#include "cli/jobs/job_support.h"
#include "cli/jobs/video_areas.h"
#include "cli/pipeline/area_eraser.h"
#include "cli/pipeline/blocking_queue.h"
#include "cli/pipeline/progress.h"
#include "cli/temporal/temporal_stage.h"

namespace pelloran {

namespace {

// The per-frame stage of the frames around the chosen one runs on up to this
// many threads, each with a few frames of a batch.
constexpr int kMaxWorkers = 4;
constexpr size_t kBatchPerWorker = 4;

std::string Seconds(int64_t microseconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(microseconds) / AV_TIME_BASE);
  return text;
}

// The index of the frame at `pts` in a video with a constant frame rate.
int64_t FrameIndexAt(const VideoInfo &info, int64_t pts) {
  return av_rescale_q(pts - info.videoStart, info.timeBase, av_inv_q(info.frameRate));
}

// Runs work(slot) for every slot below `count` on up to `workers` threads;
// rethrows the first failure once all have stopped.
template <typename Work>
void SideBySide(size_t workers, size_t count, const Work &work) {
  std::mutex mutex;
  std::exception_ptr failure;
  const auto run = [&](size_t start) {
    try {
      for (size_t slot = start; slot < count; slot += workers) work(slot);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex);
      if (!failure) failure = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  for (size_t start = 1; start < std::min(workers, count); ++start)
    threads.emplace_back(run, start);
  run(0);
  for (std::thread &thread : threads) thread.join();
  if (failure) std::rethrow_exception(failure);
}

// Whether --frame counts frames from the start of the video: without a frame
// rate or an index to seek by. The frame is then found by decoding all before it.
bool CountsFrames(const Options &options, const VideoInfo &info) {
  return !options.time && !(info.frameRate.num > 0 && info.seekable);
}

// A picture INPUT other than a PNG (a JPEG, a WebP) comes through FFmpeg as a
// video of one frame, with a frame rate of its demuxer's: nothing around it to
// fill from.
bool IsStillPicture(const VideoReader &reader) {
  const std::string demuxer = reader.format()->iformat->name;
  return demuxer == "image2" ||
         (demuxer.size() > 5 && demuxer.compare(demuxer.size() - 5, 5, "_pipe") == 0);
}

// A frame on its way from the decoding thread: the areas of the run.
struct DecodedFrame {
  std::vector<RgbImage> areas;
  int index = 0;  // in the video, as the module is told
  bool chosen = false;
};

// What the decoding leaves besides the frames it hands on.
struct DecodingResult {
  RgbImage chosenPicture;  // whole, as decoded
  std::string cutShort;    // the damage that ended the frames after it early
};

// The next video frame into reader.frame(); false at the end of the video.
bool NextFrame(VideoReader &reader) {
  for (;;) {
    const VideoReader::Item item = reader.Next();
    if (item == VideoReader::Item::kEnd) return false;
    if (item == VideoReader::Item::kFrame) return true;
  }
}

// Decodes the frame --frame or --time picks (the first without either) and
// the frames around it, and hands each on with `emit`, in order: from
// `window` frames before it (by their timestamps, at the video's frame rate)
// to `window` after it, as far as the video has them. --time T picks the first
// frame at or after T, as ffmpeg -ss does; --frame N the frame at N / frame
// rate from the first, which is the Nth of a video with a constant frame rate.
// Both go back to the keyframe before the first frame handed on and decode
// forward from there; without a frame rate, or in a file that cannot seek,
// --frame counts frames from the start. Damage up to the chosen frame is an
// error; past it, the frames end there. Stops when `emit` returns false.
DecodingResult DecodeWindow(VideoReader &reader, const Options &options, int window,
                            const std::vector<AreaEraser> &erasers,
                            const std::function<bool(DecodedFrame)> &emit) {
  const VideoInfo &info = reader.info();
  const auto areasOfFrame = [&](int index, bool chosen) {
    DecodedFrame frame;
    frame.areas.resize(erasers.size());
    for (size_t area = 0; area < erasers.size(); ++area) {
      CopyArea(reader.frame(), erasers[area].area().area, frame.areas[area]);
    }
    frame.index = std::max(0, index);
    frame.chosen = chosen;
    return frame;
  };
  const auto noFrame = [&] { return CliError(reader.path() + ": no frame could be decoded"); };

  const int64_t wanted = options.frame.value_or(0);
  int64_t chosenIndex = wanted;
  if (!CountsFrames(options, info) && (options.time || wanted > 0)) {
    // Timestamps are rounded to the time base: a frame counts within half a
    // frame of its time.
    const AVRational halfFrame{info.frameRate.den, std::max(1, 2 * info.frameRate.num)};
    const auto halfFrames = [&](int64_t count) {
      return av_rescale_q(count, halfFrame, info.timeBase);
    };
    int64_t chosenPts = 0, firstPts = 0, firstLatest = 0;
    if (options.time) {
      // The chosen frame lies less than a frame after T, the one `window`
      // before it no earlier than T less `window` frames; a tick less for
      // rounding.
      chosenPts = av_rescale_q(info.fileStart + *options.time, AV_TIME_BASE_Q, info.timeBase);
      firstPts = window > 0 ? chosenPts - halfFrames(2 * window) - 1 : chosenPts;
      firstLatest = firstPts;
    } else {
      const int64_t first = std::max<int64_t>(0, wanted - window);
      chosenPts = info.videoStart + halfFrames(2 * wanted - 1);
      firstPts = info.videoStart + halfFrames(2 * first - 1);
      // The first frame of the video is decoded from its start, without a seek.
      firstLatest = first > 0 ? std::max(firstPts, info.videoStart + halfFrames(2 * first + 1) - 1)
                              : info.videoStart;
    }
    const auto pastItsEnd = [&] {
      if (reader.framesDecoded() == 0) return noFrame();
      if (options.time) {
        const int64_t last =
            av_rescale_q(reader.framePts(), info.timeBase, AV_TIME_BASE_Q) - info.fileStart;
        return CliError(options.input + ": --time " + TimeText(*options.time) +
                        " is past its last frame (at " + Seconds(last) + ")");
      }
      return CliError(options.input + ": --frame " + std::to_string(wanted) +
                      " is past its last frame (" +
                      std::to_string(FrameIndexAt(info, reader.framePts()) + 1) + " frames)");
    };
    const auto indexOfFrame = [&] {
      return info.frameRate.num > 0 ? FrameIndexAt(info, reader.framePts()) : 0;
    };
    if (!reader.DecodeFrameAt(firstPts, firstLatest)) throw pastItsEnd();
    while (reader.framePts() < chosenPts) {
      if (!emit(areasOfFrame(static_cast<int>(indexOfFrame()), false))) return {};
      if (!NextFrame(reader)) throw pastItsEnd();
    }
    if (options.time) chosenIndex = indexOfFrame();
  } else {
    // Frames counted from the start: a bar up to the chosen one, as that takes long.
    ProgressBar progress(!options.quiet && wanted > 0 && ::isatty(STDERR_FILENO), wanted + 1, true);
    for (;;) {
      if (!NextFrame(reader)) {
        if (reader.framesDecoded() == 0) throw noFrame();
        throw CliError(options.input + ": --frame " + std::to_string(wanted) +
                       " is past its last frame (" + std::to_string(reader.framesDecoded()) +
                       " frames)");
      }
      progress.Update(reader.framesDecoded());
      const int64_t index = reader.framesDecoded() - 1;
      if (index >= wanted) break;
      if (index >= wanted - window && !emit(areasOfFrame(static_cast<int>(index), false))) {
        return {};
      }
    }
    progress.Finish();
  }

  DecodingResult result;
  result.chosenPicture = reader.frame();
  if (!emit(areasOfFrame(static_cast<int>(chosenIndex), true))) return result;
  for (int after = 1; after <= window; ++after) {
    try {
      if (!NextFrame(reader)) break;
    } catch (const CliError &error) {
      if (error.exitCode() >= kExitSignalBase) throw;
      result.cutShort = error.what();
      break;
    }
    if (!emit(areasOfFrame(static_cast<int>(chosenIndex + after), false))) break;
  }
  return result;
}

// A frame through the per-frame stage, on its way to the temporal stages.
struct ErasedFrame {
  std::vector<RgbImage> decoded;  // per area
  std::vector<RgbImage> erased;
  std::vector<MarkMap> marks;
  int64_t repainted = 0;
  bool chosen = false;
};

// The per-frame stage of `batch`, in order, with a set of `works` (one per
// eraser, made here when missing) for each of its frames: the module's calls
// one at a time in frame order, the cleaning before and the repaint after
// them, which take longer, on up to `workers` threads side by side.
std::vector<ErasedFrame> EraseBatch(std::vector<AreaEraser> &erasers,
                                    std::vector<DecodedFrame> &batch,
                                    std::vector<std::vector<AreaEraser::Work>> &works,
                                    size_t workers, int frameCount) {
  SideBySide(workers, batch.size(), [&](size_t slot) {
    if (works[slot].empty()) {
      for (const AreaEraser &eraser : erasers) {
        works[slot].push_back(eraser.MakeWork(batch[slot].areas.front().channels));
      }
    }
    for (size_t area = 0; area < erasers.size(); ++area) {
      works[slot][area].decoded = std::move(batch[slot].areas[area]);
      erasers[area].Prepare(works[slot][area]);
    }
  });
  for (size_t slot = 0; slot < batch.size(); ++slot) {
    ThrowIfInterrupted();
    for (size_t area = 0; area < erasers.size(); ++area) {
      AreaEraser::Work &work = works[slot][area];
      work.marked = erasers[area].Filter(work, batch[slot].index, frameCount);
    }
  }
  std::vector<ErasedFrame> erased(batch.size());
  SideBySide(workers, batch.size(), [&](size_t slot) {
    ErasedFrame &frame = erased[slot];
    frame.chosen = batch[slot].chosen;
    for (size_t area = 0; area < erasers.size(); ++area) {
      AreaEraser::Work &work = works[slot][area];
      frame.repainted += erasers[area].Repaint(work, work.marked);
      frame.decoded.push_back(std::move(work.decoded));
      frame.erased.push_back(std::move(work.erased));
      frame.marks.push_back(work.marks);
    }
  });
  return erased;
}

}  // namespace

EraseTotals EraseVideoFrame(VideoReader &reader, OutputFile &output, FilterHost &host,
                            const Options &options, const std::vector<PictureRect> &areas) {
  const VideoInfo &info = reader.info();
  const std::vector<PictureRect> rects =
      areas.size() > 1 ? areas
                       : std::vector<PictureRect>{ChooseRectangle(
                             options, host, info.displayWidth(), info.displayHeight())};
  // The window the temporal stage looks across, should the lossy stage run.
  std::string acrossFrames;
  const bool still = IsStillPicture(reader);
  if (!still && TemporalWindow(options, info, true) > 0) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g",
                  options.windowSeconds.value_or(kDefaultWindowSeconds));
    acrossFrames = std::string("; the frame filled from the frames ") + seconds +
                   " s around it (--per-frame for it alone)";
  }
  const bool lossy = UseLossyStage(options, options.input, &info, "", acrossFrames);
  const std::optional<int> tolerance =
      lossy ? std::optional<int>(options.tolerance.value_or(kDefaultTolerance)) : std::nullopt;

  // The areas, their erasers and temporal stages as a video run with RGB
  // frames has them, so that the frame comes out as in such a run.
  const int window = still ? 0 : TemporalWindow(options, info, lossy);
  std::vector<AreaEraser> erasers;
  for (const FrameArea &area : VideoAreas(rects, info, 1, 1, window)) {
    erasers.emplace_back(host, area, options.preview, tolerance);
  }
  std::vector<std::unique_ptr<TemporalStage>> temporal;
  for (const AreaEraser &eraser : erasers) {
    if (window == 0) break;
    temporal.push_back(std::make_unique<TemporalStage>(
        WorkRectangle{0, 0, eraser.area().width(), eraser.area().height()},
        eraser.processor().workRectangle(), window));
  }

  // One thread decodes; this one erases what it hands on, a batch of frames
  // at a time.
  const int hardware = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const size_t workers = static_cast<size_t>(std::clamp(hardware / 2, 1, kMaxWorkers));
  const size_t batchSize = window > 0 ? kBatchPerWorker * workers : 1;
  BlockingQueue<DecodedFrame> decoded(2 * batchSize);
  DecodingResult decoding;
  std::exception_ptr decodingFailure;
  std::thread decoder([&] {
    try {
      decoding = DecodeWindow(reader, options, window, erasers,
                              [&](DecodedFrame frame) { return decoded.Push(std::move(frame)); });
    } catch (...) {
      decodingFailure = std::current_exception();
      decoded.Cancel();
    }
    decoded.Close();
  });

  // Each frame goes to the temporal stages as it comes; only the chosen one
  // comes back.
  std::vector<RgbImage> chosenAreas(erasers.size());
  EraseTotals totals;
  std::vector<TemporalFrame> finished;
  int sequence = 0;
  const auto fill = [&](ErasedFrame &frame) {
    for (size_t area = 0; area < temporal.size(); ++area) {
      temporal[area]->Push(sequence, std::move(frame.decoded[area]), std::move(frame.erased[area]),
                           frame.marks[area], frame.chosen, finished);
      for (TemporalFrame &done : finished) chosenAreas[area] = std::move(done.area);
      finished.clear();
    }
    if (temporal.empty() && frame.chosen) chosenAreas = std::move(frame.erased);
    if (frame.chosen) totals.AddFrame(frame.repainted);
    ++sequence;
  };

  // Frames counted from the start have the decoding's bar.
  const bool counting = CountsFrames(options, info) && options.frame.value_or(0) > 0;
  ProgressBar progress(!options.quiet && window > 0 && !counting && ::isatty(STDERR_FILENO),
                       2 * window + 1, false);
  std::exception_ptr erasingFailure;
  try {
    std::vector<std::vector<AreaEraser::Work>> works(batchSize);
    std::vector<DecodedFrame> batch;
    const int frameCount = static_cast<int>(info.frameCount);
    int64_t done = 0;
    for (bool more = true; more;) {
      batch.clear();
      while (batch.size() < batchSize) {
        std::optional<DecodedFrame> frame = decoded.Pop();
        if (!frame) {
          more = false;
          break;
        }
        batch.push_back(std::move(*frame));
      }
      for (ErasedFrame &frame : EraseBatch(erasers, batch, works, workers, frameCount)) {
        ThrowIfInterrupted();
        fill(frame);
        progress.Update(++done);
      }
    }
    for (size_t area = 0; area < temporal.size(); ++area) {
      temporal[area]->Flush(finished);
      for (TemporalFrame &frame : finished) chosenAreas[area] = std::move(frame.area);
      finished.clear();
    }
  } catch (...) {
    erasingFailure = std::current_exception();
    decoded.Cancel();
  }
  decoder.join();
  if (decodingFailure) std::rethrow_exception(decodingFailure);
  if (erasingFailure) std::rethrow_exception(erasingFailure);
  progress.Finish();
  if (!decoding.cutShort.empty()) {
    Warn(decoding.cutShort + "; the frame is filled from the frames before the damage");
  }

  RgbImage &picture = decoding.chosenPicture;
  for (size_t area = 0; area < erasers.size(); ++area) {
    PasteArea(chosenAreas[area], erasers[area].area().area, picture);
  }
  WritePngOutput(output, picture, PngMetadata{});
  return totals;
}

}  // namespace pelloran
