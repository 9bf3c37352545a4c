#include "cli/pipeline/video_pipeline.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "cli/cli_error.h"
#include "cli/interrupt.h"
#include "cli/media/rotation.h"
#include "cli/media/yuv_area.h"
#include "cli/pipeline/blocking_queue.h"
#include "cli/temporal/temporal_stage.h"

namespace pelloran {

namespace {

// Frames in flight: enough to keep the stages busy, few enough to bound
// memory; the repaint's workers each hold one more, and the temporal stage
// keeps its look-ahead in flight on top.
constexpr size_t kFramesInFlight = 4;
// The lossy stage's repaint takes longer than the module's call: a few
// frames are repainted side by side, so that it keeps up with the encoder.
constexpr int kMaxRepaintWorkers = 3;
constexpr size_t kQueueCapacity = 64;

// One frame's buffers, reused from frame to frame.
struct FrameSlot {
  RgbImage image;  // an RGB video's decoded picture; keeps its alpha while the colours are filtered
  AvFramePtr yuv;  // a YUV video's decoded frame, as the decoder gave it
  std::vector<AreaEraser::Work> areas;  // one per eraser
  // A turned YUV video's areas as stored, before and after the erasure.
  std::vector<RgbImage> storedBefore, storedAfter;
  int64_t repainted = 0;
  size_t areasFinished = 0;  // by the temporal stage
  int index = 0;
  int64_t pts = 0;
  int64_t duration = 0;
};

// A YUV video's areas, turned into RGB on the reader's thread and written
// back on the module's: each thread has its own scalers.
struct YuvAreas {
  std::vector<YuvArea> read;
  std::vector<std::vector<YuvArea>> written;  // a set per thread that writes back
};

struct Item {
  std::unique_ptr<FrameSlot> frame;  // a frame, or else
  AvPacketPtr packet;                // a packet of a copied stream
  int64_t sequence = 0;              // place in file order, from the module's thread on
};

class Stages {
 public:
  explicit Stages(size_t framesInFlight)
      : toFilter_(kQueueCapacity),
        toRepaint_(kQueueCapacity),
        toTemporal_(kQueueCapacity),
        toWriter_(kQueueCapacity),
        freeSlots_(framesInFlight) {}

  BlockingQueue<Item> &toFilter() { return toFilter_; }
  BlockingQueue<Item> &toRepaint() { return toRepaint_; }
  BlockingQueue<Item> &toTemporal() { return toTemporal_; }
  BlockingQueue<Item> &toWriter() { return toWriter_; }
  BlockingQueue<std::unique_ptr<FrameSlot>> &freeSlots() { return freeSlots_; }

  // Keeps the first failure and stops every stage.
  void Fail(std::exception_ptr failure) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!failure_) failure_ = failure;
    }
    toFilter_.Cancel();
    toRepaint_.Cancel();
    toTemporal_.Cancel();
    toWriter_.Cancel();
    freeSlots_.Cancel();
  }

  // Keeps the first failure but lets the frames already read go through the
  // other stages: a damaged file is still processed as far as it decodes.
  void FailAfterDrain(std::exception_ptr failure) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!failure_) failure_ = failure;
    }
    toFilter_.Close();
  }

  void RethrowFailure() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  BlockingQueue<Item> toFilter_;
  BlockingQueue<Item> toRepaint_;
  BlockingQueue<Item> toTemporal_;
  BlockingQueue<Item> toWriter_;
  BlockingQueue<std::unique_ptr<FrameSlot>> freeSlots_;
  std::mutex mutex_;
  std::exception_ptr failure_;
};

std::vector<AVRational> StreamTimeBases(const AVFormatContext &format) {
  std::vector<AVRational> timeBases;
  for (unsigned index = 0; index < format.nb_streams; ++index) {
    timeBases.push_back(format.streams[index]->time_base);
  }
  return timeBases;
}

void ReadFrames(VideoReader &reader, const std::vector<AreaEraser> &erasers, YuvAreas &yuvAreas,
                const InputPart &part, Stages &stages) {
  const AVRational timeBase = reader.info().timeBase;
  PartFilter filter(part, timeBase, reader.videoStreamIndex(), StreamTimeBases(*reader.format()));
  const int64_t beginPts =
      part.hasBegin() ? av_rescale_q(part.begin, AV_TIME_BASE_Q, timeBase) : INT64_MIN;
  // After a seek the packets of other streams wait for the first frame: a seek
  // that landed past the part's beginning had an inexact index, and the file
  // is then read again from its start.
  // Two keyframes back: frames of an open GOP can need the one before theirs,
  // which a seek to their keyframe would never decode.
  bool seeked = beginPts > reader.info().videoStart && reader.SeekBefore(beginPts, 2);
  bool landingUnchecked = seeked;
  bool pushed = false;
  if (part.hasBegin()) reader.SkipPicturesBefore(beginPts);
  std::vector<AvPacketPtr> held;
  int kept = 0;
  const auto pushPacket = [&](AvPacketPtr packet) {
    if (!filter.KeepPacket(*packet)) return true;
    Item item;
    item.packet = std::move(packet);
    pushed = true;
    return stages.toFilter().Push(std::move(item));
  };
  const auto readFromStart = [&] {
    held.clear();
    reader.Rewind();
    seeked = false;
    landingUnchecked = false;
  };

  for (;;) {
    VideoReader::Item next = VideoReader::Item::kEnd;
    try {
      next = reader.Next();
    } catch (const CliError &error) {
      // Decoding after a seek can stumble on frames before the part; while
      // nothing has gone to the output, the file is read again from its start.
      if (!seeked || pushed || error.exitCode() >= kExitSignalBase) throw;
      readFromStart();
      continue;
    }
    if (next == VideoReader::Item::kEnd) break;
    if (next == VideoReader::Item::kPacket) {
      AvPacketPtr packet = MakePacket();
      av_packet_move_ref(packet.get(), reader.packet());
      if (landingUnchecked) {
        held.push_back(std::move(packet));
      } else if (!pushPacket(std::move(packet))) {
        return;
      }
      if (filter.finished()) break;
      continue;
    }
    if (landingUnchecked) {
      landingUnchecked = false;
      if (reader.framePts() > beginPts) {
        readFromStart();
        continue;
      }
      for (AvPacketPtr &packet : held) {
        if (!pushPacket(std::move(packet))) return;
      }
      held.clear();
    }
    int64_t pts = reader.framePts();
    const PartFilter::Place place = filter.PlaceFrame(pts);
    if (place == PartFilter::Place::kAfter) {
      reader.StopVideo();
      if (filter.finished()) break;
    }
    if (place != PartFilter::Place::kInside) continue;

    std::optional<std::unique_ptr<FrameSlot>> slot = stages.freeSlots().Pop();
    if (!slot) return;
    Item item;
    item.frame = std::move(*slot);
    FrameSlot &frame = *item.frame;
    if (reader.keepsYuvFrames()) {
      av_frame_move_ref(frame.yuv.get(), &reader.yuvFrame());
      if (frame.yuv->buf[0] == nullptr) throw CliError(reader.path() + ": a frame went missing");
      const int rotation = reader.info().rotation;
      for (size_t area = 0; area < erasers.size(); ++area) {
        if (rotation == 0) {
          yuvAreas.read[area].ToRgb(*frame.yuv, frame.areas[area].decoded);
        } else {
          yuvAreas.read[area].ToRgb(*frame.yuv, frame.storedBefore[area]);
          TurnImage(frame.storedBefore[area], rotation, frame.areas[area].decoded);
        }
      }
    } else {
      // The reader decodes into the slot's old picture next time: no copy, no allocation.
      std::swap(frame.image, reader.frame());
      for (size_t area = 0; area < erasers.size(); ++area) {
        CopyArea(frame.image, erasers[area].area().area, frame.areas[area].decoded);
      }
    }
    frame.index = kept++;
    frame.pts = pts;
    frame.duration = reader.frameDuration();
    for (size_t area = 0; area < erasers.size(); ++area) erasers[area].Prepare(frame.areas[area]);
    pushed = true;
    if (!stages.toFilter().Push(std::move(item))) return;
  }
  stages.toFilter().Close();
}

void WriteFrames(VideoWriter &writer, int rotation, ProgressBar &progress, EraseTotals &totals,
                 Stages &stages) {
  int64_t written = 0;
  RgbImage stored;
  while (std::optional<Item> item = stages.toWriter().Pop()) {
    ThrowIfInterrupted();
    if (item->packet) {
      writer.WriteCopiedPacket(item->packet.get(), item->packet->stream_index);
      continue;
    }
    FrameSlot &frame = *item->frame;
    totals.AddFrame(frame.repainted);
    if (frame.yuv->buf[0] != nullptr) {
      writer.WriteFrame(*frame.yuv, frame.pts, frame.duration);
      av_frame_unref(frame.yuv.get());
    } else if (rotation != 0) {
      // Written as stored: the display matrix goes along and turns it again.
      TurnImage(frame.image, UndoTurn(rotation), stored);
      writer.WriteFrame(stored, frame.pts, frame.duration);
    } else {
      writer.WriteFrame(frame.image, frame.pts, frame.duration);
    }
    progress.Update(++written);
    if (!stages.freeSlots().Push(std::move(item->frame))) return;
  }
}

// Each area's erased pixels into the frame, with the scalers in `written`.
void PutAreasBack(const std::vector<AreaEraser> &erasers, std::vector<YuvArea> &written,
                  int rotation, FrameSlot &frame) {
  for (size_t area = 0; area < erasers.size(); ++area) {
    AreaEraser::Work &work = frame.areas[area];
    if (frame.yuv->buf[0] != nullptr && rotation != 0) {
      TurnImage(work.erased, UndoTurn(rotation), frame.storedAfter[area]);
      written[area].WriteChanged(frame.storedBefore[area], frame.storedAfter[area], *frame.yuv);
    } else if (frame.yuv->buf[0] != nullptr) {
      written[area].WriteChanged(work.decoded, work.erased, *frame.yuv);
    } else {
      PasteArea(work.erased, erasers[area].area().area, frame.image);
    }
  }
}

// Hands items on to `next` in their sequence, whatever order they come in.
class InOrder {
 public:
  explicit InOrder(BlockingQueue<Item> &next) : next_(next) {}
  // False once `next` is cancelled.
  bool Deliver(Item item) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t sequence = item.sequence;
    waiting_.emplace(sequence, std::move(item));
    for (auto first = waiting_.begin(); first != waiting_.end() && first->first == expected_;
         first = waiting_.begin()) {
      if (!next_.Push(std::move(first->second))) return false;
      waiting_.erase(first);
      ++expected_;
    }
    return true;
  }

 private:
  BlockingQueue<Item> &next_;
  std::mutex mutex_;
  std::map<int64_t, Item> waiting_;
  int64_t expected_ = 0;
};

// One of the repaint's workers: the lossy stage around the module's marks,
// and without a temporal stage the areas put back into the frame.
void RepaintFrames(const std::vector<AreaEraser> &erasers, std::vector<YuvArea> *written,
                   int rotation, Stages &stages, InOrder &inOrder) {
  while (std::optional<Item> item = stages.toRepaint().Pop()) {
    ThrowIfInterrupted();
    if (item->frame) {
      FrameSlot &frame = *item->frame;
      frame.repainted = 0;
      for (size_t area = 0; area < erasers.size(); ++area) {
        AreaEraser::Work &work = frame.areas[area];
        frame.repainted += erasers[area].Repaint(work, work.marked);
      }
      if (written != nullptr) PutAreasBack(erasers, *written, rotation, frame);
    }
    if (!inOrder.Deliver(std::move(*item))) return;
  }
}

// The frames in order through the temporal stages (one per area), which give
// each back once the frames after it that it may borrow from have come;
// packets of other streams wait behind the frames before them.
void FillAcrossFrames(std::vector<std::unique_ptr<TemporalStage>> &temporal,
                      const std::vector<AreaEraser> &erasers, YuvAreas &yuvAreas, int rotation,
                      Stages &stages) {
  std::deque<Item> waiting;
  std::map<int, FrameSlot *> byIndex;
  std::vector<TemporalFrame> finished;
  const auto take = [&](size_t area) {
    for (TemporalFrame &done : finished) {
      FrameSlot &frame = *byIndex.at(done.index);
      frame.areas[area].erased = std::move(done.area);
      ++frame.areasFinished;
    }
    finished.clear();
  };
  const auto passOn = [&] {
    while (!waiting.empty()) {
      Item &front = waiting.front();
      if (front.frame) {
        if (front.frame->areasFinished < temporal.size()) return true;
        PutAreasBack(erasers, yuvAreas.written.back(), rotation, *front.frame);
        byIndex.erase(front.frame->index);
      }
      if (!stages.toWriter().Push(std::move(front))) return false;
      waiting.pop_front();
    }
    return true;
  };
  while (std::optional<Item> item = stages.toTemporal().Pop()) {
    ThrowIfInterrupted();
    if (item->frame) {
      FrameSlot &frame = *item->frame;
      frame.areasFinished = 0;
      byIndex[frame.index] = &frame;
      for (size_t area = 0; area < temporal.size(); ++area) {
        AreaEraser::Work &work = frame.areas[area];
        temporal[area]->Push(frame.index, work.decoded, std::move(work.erased), work.marks,
                             finished);
        take(area);
      }
    }
    waiting.push_back(std::move(*item));
    if (!passOn()) return;
  }
  for (size_t area = 0; area < temporal.size(); ++area) {
    temporal[area]->Flush(finished);
    take(area);
  }
  if (passOn()) stages.toWriter().Close();
}

}  // namespace

EraseTotals EraseAllFrames(VideoReader &reader, std::vector<AreaEraser> &erasers, int window,
                           const InputPart &part, int64_t frameCount, VideoWriter &writer,
                           ProgressBar &progress) {
  EraseTotals totals;
  const VideoInfo &info = reader.info();
  YuvAreas yuvAreas;
  if (reader.keepsYuvFrames()) {
    for (const AreaEraser &eraser : erasers) {
      // The eraser's area is upright; the frames are as stored.
      const WorkRectangle stored = TurnRect(eraser.area().area, UndoTurn(info.rotation),
                                            info.displayWidth(), info.displayHeight());
      yuvAreas.read.emplace_back(reader.pixelFormat(), info.width, info.height, info.yuvMatrix,
                                 info.yuvRange, stored);
    }
  }
  // A set of scalers for each repaint worker, and one for the temporal stage's thread.
  const int hardware = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int repaintWorkers = std::clamp(hardware / 2, 1, kMaxRepaintWorkers);
  yuvAreas.written.resize(static_cast<size_t>(repaintWorkers) + 1);
  if (reader.keepsYuvFrames()) {
    for (std::vector<YuvArea> &set : yuvAreas.written) {
      for (const YuvArea &read : yuvAreas.read) {
        set.emplace_back(reader.pixelFormat(), info.width, info.height, info.yuvMatrix,
                         info.yuvRange, read.area());
      }
    }
  }
  // Areas the lossy stage repaints are filled across frames, one stage each.
  std::vector<std::unique_ptr<TemporalStage>> temporal;
  for (const AreaEraser &eraser : erasers) {
    if (window <= 0 || eraser.lossyStage() == nullptr) break;
    temporal.push_back(std::make_unique<TemporalStage>(
        WorkRectangle{0, 0, eraser.area().width(), eraser.area().height()},
        eraser.processor().workRectangle(), window));
  }
  if (temporal.size() != erasers.size()) temporal.clear();
  const size_t framesInFlight = kFramesInFlight + static_cast<size_t>(repaintWorkers) +
                                (temporal.empty() ? 0 : static_cast<size_t>(window) + 1);
  Stages stages(framesInFlight);
  const int channels = reader.keepsYuvFrames() ? 3 : (info.alpha ? 4 : 3);
  for (size_t count = 0; count < framesInFlight; ++count) {
    auto slot = std::make_unique<FrameSlot>();
    slot->yuv = MakeFrame();
    if (!reader.keepsYuvFrames()) {
      slot->image = RgbImage(info.displayWidth(), info.displayHeight(), channels);
    }
    for (const AreaEraser &eraser : erasers) slot->areas.push_back(eraser.MakeWork(channels));
    slot->storedBefore.resize(erasers.size());
    slot->storedAfter.resize(erasers.size());
    stages.freeSlots().Push(std::move(slot));
  }

  const auto guarded = [&stages](auto &&stage) {
    try {
      stage();
    } catch (...) {
      stages.Fail(std::current_exception());
    }
  };
  std::thread readerThread([&] {
    try {
      ReadFrames(reader, erasers, yuvAreas, part, stages);
    } catch (const CliError &error) {
      // A damaged file is processed as far as it decodes; an interrupt stops at once.
      if (error.exitCode() >= kExitSignalBase) {
        stages.Fail(std::current_exception());
      } else {
        stages.FailAfterDrain(std::current_exception());
      }
    } catch (...) {
      stages.Fail(std::current_exception());
    }
  });
  std::thread writerThread(
      [&] { guarded([&] { WriteFrames(writer, info.rotation, progress, totals, stages); }); });

  std::thread temporalThread;
  if (!temporal.empty()) {
    temporalThread = std::thread([&] {
      guarded([&] { FillAcrossFrames(temporal, erasers, yuvAreas, info.rotation, stages); });
    });
  }

  BlockingQueue<Item> &repainted = temporal.empty() ? stages.toWriter() : stages.toTemporal();
  InOrder inOrder(repainted);
  std::mutex workersMutex;
  int workersRunning = repaintWorkers;
  std::vector<std::thread> workers;
  for (int worker = 0; worker < repaintWorkers; ++worker) {
    std::vector<YuvArea> *written =
        temporal.empty() ? &yuvAreas.written[static_cast<size_t>(worker)] : nullptr;
    workers.emplace_back([&, written] {
      guarded([&] { RepaintFrames(erasers, written, info.rotation, stages, inOrder); });
      // The last worker out ends the stream of repainted frames.
      std::lock_guard<std::mutex> lock(workersMutex);
      if (--workersRunning == 0) repainted.Close();
    });
  }

  guarded([&] {
    int64_t sequence = 0;
    while (std::optional<Item> item = stages.toFilter().Pop()) {
      ThrowIfInterrupted();
      if (item->frame) {
        for (size_t area = 0; area < erasers.size(); ++area) {
          AreaEraser::Work &work = item->frame->areas[area];
          work.marked =
              erasers[area].Filter(work, item->frame->index, static_cast<int>(frameCount));
        }
      }
      item->sequence = sequence++;
      if (!stages.toRepaint().Push(std::move(*item))) return;
    }
    stages.toRepaint().Close();
  });
  for (std::thread &worker : workers) worker.join();
  readerThread.join();
  if (temporalThread.joinable()) temporalThread.join();
  writerThread.join();
  stages.RethrowFailure();
  if (reader.framesDecoded() == 0) throw CliError(reader.path() + ": no frame could be decoded");
  return totals;
}

}  // namespace pelloran
