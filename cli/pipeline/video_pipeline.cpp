#include "cli/pipeline/video_pipeline.h"

#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "cli/cli_error.h"
#include "cli/interrupt.h"
#include "cli/pipeline/blocking_queue.h"

namespace pelloran {

namespace {

// Frames in flight: enough to keep the three stages busy, few enough to bound memory.
constexpr size_t kFramesInFlight = 4;
constexpr size_t kQueueCapacity = 64;

// One frame's buffers, reused from frame to frame.
struct FrameSlot {
  RgbImage image;  // decoded picture; keeps its alpha while the colours are filtered
  std::vector<PIXEL_YC> edit;
  MarkMap marks;  // with a lossy stage: what the module marked
  int index = 0;
  int64_t pts = 0;
  int64_t duration = 0;
};

struct Item {
  std::unique_ptr<FrameSlot> frame;  // a frame, or else
  AvPacketPtr packet;                // a packet of a copied stream
};

class Stages {
 public:
  Stages() : toFilter_(kQueueCapacity), toWriter_(kQueueCapacity), freeSlots_(kFramesInFlight) {}

  BlockingQueue<Item> &toFilter() { return toFilter_; }
  BlockingQueue<Item> &toWriter() { return toWriter_; }
  BlockingQueue<std::unique_ptr<FrameSlot>> &freeSlots() { return freeSlots_; }

  // Keeps the first failure and stops every stage.
  void Fail(std::exception_ptr failure) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!failure_) failure_ = failure;
    }
    toFilter_.Cancel();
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
  BlockingQueue<Item> toWriter_;
  BlockingQueue<std::unique_ptr<FrameSlot>> freeSlots_;
  std::mutex mutex_;
  std::exception_ptr failure_;
};

void ReadFrames(VideoReader &reader, const FrameGeometry &geometry, const LossyStage *lossyStage,
                Stages &stages) {
  for (;;) {
    const VideoReader::Item next = reader.Next();
    if (next == VideoReader::Item::kEnd) break;
    Item item;
    if (next == VideoReader::Item::kPacket) {
      item.packet = MakePacket();
      av_packet_move_ref(item.packet.get(), reader.packet());
    } else {
      std::optional<std::unique_ptr<FrameSlot>> slot = stages.freeSlots().Pop();
      if (!slot) return;
      item.frame = std::move(*slot);
      // The reader decodes into the slot's old picture next time: no copy, no allocation.
      std::swap(item.frame->image, reader.frame());
      item.frame->index = static_cast<int>(reader.framesDecoded() - 1);
      item.frame->pts = reader.framePts();
      item.frame->duration = reader.frameDuration();
      ImageToYc(item.frame->image, geometry, item.frame->edit.data());
      if (lossyStage != nullptr) lossyStage->Prepare(item.frame->edit.data());
    }
    if (!stages.toFilter().Push(std::move(item))) return;
  }
  stages.toFilter().Close();
}

void WriteFrames(const FrameGeometry &geometry, const LossyStage *lossyStage, VideoWriter &writer,
                 ProgressBar &progress, Stages &stages) {
  int64_t written = 0;
  while (std::optional<Item> item = stages.toWriter().Pop()) {
    ThrowIfInterrupted();
    if (item->packet) {
      writer.WriteCopiedPacket(item->packet.get(), item->packet->stream_index);
      continue;
    }
    FrameSlot &frame = *item->frame;
    if (lossyStage != nullptr) {
      lossyStage->Finish(frame.image, frame.marks);
    } else {
      YcToImage(frame.edit.data(), geometry, frame.image);
    }
    writer.WriteFrame(frame.image, frame.pts, frame.duration);
    progress.Update(++written);
    if (!stages.freeSlots().Push(std::move(item->frame))) return;
  }
}

}  // namespace

void EraseAllFrames(VideoReader &reader, FrameProcessor &processor, VideoWriter &writer,
                    ProgressBar &progress, const LossyStage *lossyStage) {
  const FrameGeometry &geometry = processor.geometry();
  const VideoInfo &info = reader.info();
  Stages stages;
  for (size_t count = 0; count < kFramesInFlight; ++count) {
    auto slot = std::make_unique<FrameSlot>();
    slot->image = RgbImage(info.width, info.height, info.alpha ? 4 : 3);
    slot->edit.resize(static_cast<size_t>(geometry.capacity()));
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
      ReadFrames(reader, geometry, lossyStage, stages);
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
      [&] { guarded([&] { WriteFrames(geometry, lossyStage, writer, progress, stages); }); });

  guarded([&] {
    while (std::optional<Item> item = stages.toFilter().Pop()) {
      ThrowIfInterrupted();
      if (item->frame) {
        processor.Filter(item->frame->edit.data(), item->frame->index,
                         static_cast<int>(info.frameCount));
        if (lossyStage != nullptr) lossyStage->TakeMarks(processor.marks(), item->frame->marks);
      }
      if (!stages.toWriter().Push(std::move(*item))) return;
    }
    stages.toWriter().Close();
  });
  readerThread.join();
  writerThread.join();
  stages.RethrowFailure();
  if (reader.framesDecoded() == 0) throw CliError(reader.path() + ": no frame could be decoded");
}

}  // namespace pelloran
