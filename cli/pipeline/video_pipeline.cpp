#include "cli/pipeline/video_pipeline.h"

#include <algorithm>
#include <cstring>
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
#include "cli/media/trailing_decoder.h"
#include "cli/media/yuv_area.h"
#include "cli/pipeline/blocking_queue.h"
#include "cli/temporal/temporal_stage.h"

namespace pelloran {

namespace {

// Frames in flight: enough to keep the stages busy, few enough to bound
// memory; the repaint's workers each hold one more. With the temporal stage
// a frame's areas wait there for its look-ahead, and the whole frame is
// decoded a second time to be written (up to as many again whole frames).
constexpr size_t kFramesInFlight = 4;
// The lossy stage's repaint takes longer than the module's call: a few
// frames are repainted side by side, so that it keeps up with the encoder.
constexpr int kMaxRepaintWorkers = 3;
constexpr size_t kQueueCapacity = 64;
// Frames the temporal stage finished, waiting for their second decoding.
constexpr size_t kFinishedQueued = 8;
// A lossy stream is decoded on one thread: FFmpeg's H.264 decoder on frame
// threads conceals damage differently from one run to the next, so that the
// same damaged file would give another output, and a second decoding could
// give other frames than the first. One thread keeps ahead of the encoder.
constexpr int kRepeatableDecoderThreads = 1;

// One frame's buffers, reused from frame to frame.
struct FrameSlot {
  // The whole frame: an RGB video's picture, which keeps its alpha while the
  // colours are filtered, or a YUV video's frame as the decoder gave it.
  // Without the temporal stage it travels with the areas; with it, only
  // the frames being written have it.
  RgbImage image;
  AvFramePtr yuv;
  std::vector<AreaEraser::Work> areas;  // one per eraser
  // A turned YUV video's areas as stored, before and after the erasure.
  std::vector<RgbImage> storedBefore, storedAfter;
  int64_t repainted = 0;
  int index = 0;        // among the frames read, those only lent to the temporal stage included
  int moduleIndex = 0;  // the frame's number as the module is told it
  // False for a frame just outside the part: the temporal stage's source only.
  bool written = true;
  int64_t serial = 0;             // the reader's frameSerial()
  std::vector<uint64_t> digests;  // each area as decoded, for the second decoding's check
  int64_t pts = 0;
  int64_t duration = 0;
};

// A frame the temporal stage is finishing, in place of its slot: what is
// written once it is decoded again.
struct FinishingFrame {
  int index = 0;
  int64_t serial = 0;
  std::vector<uint64_t> digests;
  std::vector<RgbImage> areas;  // as the temporal stage finished them, one per eraser
  size_t areasFinished = 0;
  int64_t repainted = 0;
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
  std::unique_ptr<FrameSlot> frame;           // a frame, or else
  std::unique_ptr<FinishingFrame> finishing;  // a frame in the temporal stage, or else
  AvPacketPtr packet;                         // a packet of a copied stream, or else
  int64_t passedOver = -1;                    // the serial of a frame that is not written, or
  int64_t decodeAhead = -1;                   // the serial of the first frame to be written
  int64_t sequence = 0;                       // place in file order, from the module's thread on
};

// A digest of the area `area` of `image`, to tell two decodings of a frame
// apart: each step is a bijection, so one word that differs always shows.
uint64_t Digest(const RgbImage &image, const WorkRectangle &area) {
  uint64_t digest = 0x243F6A8885A308D3u;
  const size_t rowBytes = static_cast<size_t>(area.width()) * static_cast<size_t>(image.channels);
  for (int y = area.y0; y < area.y1; ++y) {
    const uint8_t *row = image.row(y) + static_cast<size_t>(area.x0) * image.channels;
    size_t at = 0;
    for (; at + 8 <= rowBytes; at += 8) {
      uint64_t word;
      std::memcpy(&word, row + at, 8);
      digest = (digest ^ word) * 0x9E3779B97F4A7C15u;
      digest ^= digest >> 32;
    }
    for (; at < rowBytes; ++at) {
      digest = (digest ^ row[at]) * 0x9E3779B97F4A7C15u;
      digest ^= digest >> 32;
    }
  }
  return digest;
}

uint64_t Digest(const RgbImage &image) {
  return Digest(image, WorkRectangle{0, 0, image.width, image.height});
}

class Stages {
 public:
  // With a trailing decoder, `framesWritten` whole frames go from its
  // decoding to the writer.
  Stages(size_t framesInFlight, size_t framesWritten, TrailingDecoder *trailing)
      : toFilter_(kQueueCapacity),
        toRepaint_(kQueueCapacity),
        toTemporal_(kQueueCapacity),
        toRejoin_(kFinishedQueued),
        toWriter_(kQueueCapacity),
        freeSlots_(framesInFlight),
        writerSlots_(framesWritten),
        trailing_(trailing) {}

  BlockingQueue<Item> &toFilter() { return toFilter_; }
  BlockingQueue<Item> &toRepaint() { return toRepaint_; }
  BlockingQueue<Item> &toTemporal() { return toTemporal_; }
  BlockingQueue<Item> &toRejoin() { return toRejoin_; }
  BlockingQueue<Item> &toWriter() { return toWriter_; }
  BlockingQueue<std::unique_ptr<FrameSlot>> &freeSlots() { return freeSlots_; }
  // Those the second decoding fills for the writer.
  BlockingQueue<std::unique_ptr<FrameSlot>> &writerSlots() { return writerSlots_; }
  // Where the writer puts a slot it has written.
  BlockingQueue<std::unique_ptr<FrameSlot>> &writtenSlots() {
    return trailing_ != nullptr ? writerSlots_ : freeSlots_;
  }

  // Keeps the first failure and stops every stage.
  void Fail(std::exception_ptr failure) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!failure_) failure_ = failure;
    }
    toFilter_.Cancel();
    toRepaint_.Cancel();
    toTemporal_.Cancel();
    toRejoin_.Cancel();
    toWriter_.Cancel();
    freeSlots_.Cancel();
    writerSlots_.Cancel();
    if (trailing_ != nullptr) trailing_->Cancel();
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
  BlockingQueue<Item> toRejoin_;
  BlockingQueue<Item> toWriter_;
  BlockingQueue<std::unique_ptr<FrameSlot>> freeSlots_;
  BlockingQueue<std::unique_ptr<FrameSlot>> writerSlots_;
  TrailingDecoder *trailing_;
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

// With `lent` frames each way (a trailing decoder's look-ahead), the frames
// up to `lent` before and after the part go through the stages as well, as
// sources of the temporal stage only, and each frame is dropped once its
// areas are taken: the trailing decoder gives it again.
void ReadFrames(VideoReader &reader, const std::vector<AreaEraser> &erasers, YuvAreas &yuvAreas,
                const InputPart &part, int lent, bool trailing, Stages &stages) {
  const VideoInfo &info = reader.info();
  const AVRational timeBase = info.timeBase;
  PartFilter filter(part, timeBase, reader.videoStreamIndex(), StreamTimeBases(*reader.format()));
  const int64_t beginPts =
      part.hasBegin() ? av_rescale_q(part.begin, AV_TIME_BASE_Q, timeBase) : INT64_MIN;
  // The first frame read: the part's, or `lent` frames earlier (and half a
  // frame, for timestamps rounded to the time base).
  int64_t firstPts = beginPts;
  if (part.hasBegin() && lent > 0 && info.frameRate.num > 0) {
    const AVRational halfFrame{info.frameRate.den, 2 * info.frameRate.num};
    firstPts = beginPts - av_rescale_q(2 * int64_t{lent} + 1, halfFrame, timeBase);
  }
  // After a seek the packets of other streams wait for the first frame: a seek
  // that landed past the part's beginning had an inexact index, and the file
  // is then read again from its start.
  // Two keyframes back: frames of an open GOP can need the one before theirs,
  // which a seek to their keyframe would never decode.
  bool seeked = firstPts > info.videoStart && reader.SeekBefore(firstPts, 2);
  bool landingUnchecked = seeked;
  bool pushed = false;
  if (part.hasBegin()) reader.SkipPicturesBefore(firstPts);
  std::vector<AvPacketPtr> held;
  int kept = 0;
  int index = 0;
  int lentAfter = 0;
  bool videoStopped = false;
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
      if (videoStopped && filter.finished()) break;
      continue;
    }
    if (landingUnchecked) {
      landingUnchecked = false;
      if (reader.framePts() > firstPts) {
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
    const bool written = place == PartFilter::Place::kInside;
    bool lentFrame = place == PartFilter::Place::kBefore && lent > 0 && pts >= firstPts;
    if (place == PartFilter::Place::kAfter) {
      lentFrame = lentAfter++ < lent;
      if (lentAfter >= lent) {
        reader.StopVideo();
        videoStopped = true;
      }
    }
    if (!written && !lentFrame) {
      // Before the part the trailing decoder keeps pace, so that the reader's
      // packets do not pile up waiting for it.
      if (trailing && kept == 0) {
        Item item;
        item.passedOver = reader.frameSerial();
        if (!stages.toFilter().Push(std::move(item))) return;
      }
      if (videoStopped && filter.finished()) break;
      continue;
    }

    std::optional<std::unique_ptr<FrameSlot>> slot = stages.freeSlots().Pop();
    if (!slot) return;
    Item item;
    item.frame = std::move(*slot);
    FrameSlot &frame = *item.frame;
    frame.digests.assign(erasers.size(), 0);
    if (reader.keepsYuvFrames()) {
      AVFrame *yuv = &reader.yuvFrame();
      if (!trailing) {
        av_frame_move_ref(frame.yuv.get(), yuv);
        yuv = frame.yuv.get();
      }
      if (yuv->buf[0] == nullptr) throw CliError(reader.path() + ": a frame went missing");
      const int rotation = info.rotation;
      for (size_t area = 0; area < erasers.size(); ++area) {
        RgbImage &decoded = frame.areas[area].decoded;
        if (rotation == 0) {
          yuvAreas.read[area].ToRgb(*yuv, decoded);
        } else {
          yuvAreas.read[area].ToRgb(*yuv, frame.storedBefore[area]);
          TurnImage(frame.storedBefore[area], rotation, decoded);
        }
        if (trailing) {
          frame.digests[area] = Digest(rotation == 0 ? decoded : frame.storedBefore[area]);
        }
      }
      // The trailing decoder gives the whole frame again when it is written.
      if (trailing) av_frame_unref(yuv);
    } else {
      const RgbImage *image = &reader.frame();
      if (!trailing) {
        // The reader decodes into the slot's old picture next time: no copy, no allocation.
        std::swap(frame.image, reader.frame());
        image = &frame.image;
      }
      for (size_t area = 0; area < erasers.size(); ++area) {
        CopyArea(*image, erasers[area].area().area, frame.areas[area].decoded);
        if (trailing) frame.digests[area] = Digest(frame.areas[area].decoded);
      }
    }
    frame.index = index++;
    frame.written = written;
    // Frames lent before the part are told as its first, those after as following its last.
    frame.moduleIndex =
        written ? kept++ : (place == PartFilter::Place::kBefore ? 0 : kept + lentAfter - 1);
    frame.serial = reader.frameSerial();
    frame.pts = pts;
    frame.duration = reader.frameDuration();
    for (size_t area = 0; area < erasers.size(); ++area) erasers[area].Prepare(frame.areas[area]);
    pushed = true;
    if (!stages.toFilter().Push(std::move(item))) return;
    if (videoStopped && filter.finished()) break;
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
    if (!item->frame) continue;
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
    if (!stages.writtenSlots().Push(std::move(item->frame))) return;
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
// and without a temporal stage (`written` not null) the areas put back into
// the frame. The temporal stage repaints a frame itself where that shows:
// here only its marks are settled.
void RepaintFrames(const std::vector<AreaEraser> &erasers, std::vector<YuvArea> *written,
                   int rotation, Stages &stages, InOrder &inOrder) {
  while (std::optional<Item> item = stages.toRepaint().Pop()) {
    ThrowIfInterrupted();
    if (item->frame) {
      FrameSlot &frame = *item->frame;
      frame.repainted = 0;
      for (size_t area = 0; area < erasers.size(); ++area) {
        AreaEraser::Work &work = frame.areas[area];
        frame.repainted += written != nullptr ? erasers[area].Repaint(work, work.marked)
                                              : erasers[area].SettleMarks(work);
      }
      if (written != nullptr) PutAreasBack(erasers, *written, rotation, frame);
    }
    if (!inOrder.Deliver(std::move(*item))) return;
  }
}

// The frames in order through the temporal stages (one per area), which give
// each back once the frames after it that it may borrow from have come; a
// frame's slot goes back at once, and what it needs to be written waits in
// its place. Packets of other streams wait behind the frames before them.
void FillAcrossFrames(std::vector<std::unique_ptr<TemporalStage>> &temporal, Stages &stages) {
  std::deque<Item> waiting;
  std::map<int, FinishingFrame *> byIndex;
  std::vector<TemporalFrame> finished;
  const auto take = [&](size_t area) {
    for (TemporalFrame &done : finished) {
      FinishingFrame &frame = *byIndex.at(done.index);
      frame.areas[area] = std::move(done.area);
      ++frame.areasFinished;
    }
    finished.clear();
  };
  const auto passOn = [&] {
    while (!waiting.empty()) {
      Item &front = waiting.front();
      if (front.finishing) {
        if (front.finishing->areasFinished < temporal.size()) return true;
        byIndex.erase(front.finishing->index);
      }
      if (!stages.toRejoin().Push(std::move(front))) return false;
      waiting.pop_front();
    }
    return true;
  };
  bool aheadAsked = false;
  while (std::optional<Item> item = stages.toTemporal().Pop()) {
    ThrowIfInterrupted();
    if (item->frame) {
      std::unique_ptr<FrameSlot> frame = std::move(item->frame);
      if (frame->written && !aheadAsked) {
        // The second decoding's start is taken while the look-ahead comes.
        Item ahead;
        ahead.decodeAhead = frame->serial;
        if (!stages.toRejoin().Push(std::move(ahead))) return;
        aheadAsked = true;
      }
      if (frame->written) {
        auto finishing = std::make_unique<FinishingFrame>();
        finishing->index = frame->index;
        finishing->serial = frame->serial;
        finishing->digests = frame->digests;
        finishing->areas.resize(temporal.size());
        finishing->repainted = frame->repainted;
        finishing->pts = frame->pts;
        finishing->duration = frame->duration;
        byIndex[frame->index] = finishing.get();
        item->finishing = std::move(finishing);
      }
      for (size_t area = 0; area < temporal.size(); ++area) {
        AreaEraser::Work &work = frame->areas[area];
        temporal[area]->PushUnrepainted(frame->index, work.decoded, work.marks, frame->written,
                                        finished);
        take(area);
      }
      if (!stages.freeSlots().Push(std::move(frame))) return;
      // A frame lent to the stage alone leaves nothing behind.
      if (!item->finishing) continue;
    }
    waiting.push_back(std::move(*item));
    if (!passOn()) return;
  }
  // The frames still waiting, one at a time, each passed on before the next
  // is made: their areas do not pile up while the second decoding comes.
  for (bool more = true; more;) {
    more = false;
    for (size_t area = 0; area < temporal.size(); ++area) {
      if (temporal[area]->FlushOne(finished)) more = true;
      take(area);
    }
    if (!passOn()) return;
  }
  stages.toRejoin().Close();
}

// The frames the temporal stage finished, decoded again by `trailing`: each
// area's erased pixels written into the whole frame (with `written`'s
// scalers for a YUV video, nullptr for RGB), which goes to the writer.
void RejoinFrames(TrailingDecoder &trailing, const std::vector<AreaEraser> &erasers,
                  std::vector<YuvArea> *written, int rotation, Stages &stages) {
  std::vector<RgbImage> before(erasers.size()), storedAfter(erasers.size());
  while (std::optional<Item> item = stages.toRejoin().Pop()) {
    ThrowIfInterrupted();
    if (item->passedOver >= 0) {
      trailing.PassOver(item->passedOver);
      continue;
    }
    if (item->decodeAhead >= 0) {
      trailing.DecodeAhead(item->decodeAhead);
      continue;
    }
    if (item->finishing) {
      const FinishingFrame &done = *item->finishing;
      std::optional<std::unique_ptr<FrameSlot>> slot = stages.writerSlots().Pop();
      if (!slot) return;
      FrameSlot &frame = **slot;
      const auto check = [&](size_t area, const RgbImage &image, const WorkRectangle &rect) {
        if (Digest(image, rect) != done.digests[area]) {
          trailing.Differs("frame " + std::to_string(done.serial) + " has other pixels");
        }
      };
      if (written != nullptr) {
        av_frame_move_ref(frame.yuv.get(), &trailing.Frame(done.serial));
        for (size_t area = 0; area < erasers.size(); ++area) {
          YuvArea &yuvArea = (*written)[area];
          yuvArea.ToRgb(*frame.yuv, before[area]);
          check(area, before[area], WorkRectangle{0, 0, before[area].width, before[area].height});
          if (rotation != 0) {
            TurnImage(done.areas[area], UndoTurn(rotation), storedAfter[area]);
            yuvArea.WriteChanged(before[area], storedAfter[area], *frame.yuv);
          } else {
            yuvArea.WriteChanged(before[area], done.areas[area], *frame.yuv);
          }
        }
      } else {
        // The picture written last goes back to the decoder to be filled again.
        std::swap(frame.image, trailing.Picture(done.serial));
        for (size_t area = 0; area < erasers.size(); ++area) {
          check(area, frame.image, erasers[area].area().area);
          PasteArea(done.areas[area], erasers[area].area().area, frame.image);
        }
      }
      frame.repainted = done.repainted;
      frame.pts = done.pts;
      frame.duration = done.duration;
      Item out;
      out.frame = std::move(*slot);
      if (!stages.toWriter().Push(std::move(out))) return;
      continue;
    }
    if (!stages.toWriter().Push(std::move(*item))) return;
  }
  stages.toWriter().Close();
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
  // A set of scalers for each repaint worker, and one for the frames decoded again.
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
    const LossyStage &lossy = *eraser.lossyStage();
    temporal.push_back(std::make_unique<TemporalStage>(
        WorkRectangle{0, 0, eraser.area().width(), eraser.area().height()},
        eraser.processor().workRectangle(), window,
        [&lossy](RgbImage &area, const MarkMap &marks) { lossy.Repaint(area, marks); }));
  }
  if (temporal.size() != erasers.size()) temporal.clear();
  // A frame is written once the frames of its look-ahead have come: rather
  // than held that long, it is decoded a second time then.
  const bool lossyInput = std::any_of(erasers.begin(), erasers.end(), [](const AreaEraser &eraser) {
    return eraser.lossyStage() != nullptr;
  });
  if (lossyInput) {
    reader.UseDecoderThreads(kRepeatableDecoderThreads);
  }
  std::unique_ptr<TrailingDecoder> trailing;
  if (!temporal.empty()) trailing = std::make_unique<TrailingDecoder>(reader);
  const size_t framesInFlight = kFramesInFlight + static_cast<size_t>(repaintWorkers);
  const size_t framesWritten = trailing ? kFramesInFlight : 0;
  Stages stages(framesInFlight, framesWritten, trailing.get());
  const int channels = reader.keepsYuvFrames() ? 3 : (info.alpha ? 4 : 3);
  for (size_t count = 0; count < framesInFlight; ++count) {
    auto slot = std::make_unique<FrameSlot>();
    slot->yuv = MakeFrame();
    if (!reader.keepsYuvFrames() && !trailing) {
      slot->image = RgbImage(info.displayWidth(), info.displayHeight(), channels);
    }
    for (const AreaEraser &eraser : erasers) slot->areas.push_back(eraser.MakeWork(channels));
    slot->storedBefore.resize(erasers.size());
    slot->storedAfter.resize(erasers.size());
    stages.freeSlots().Push(std::move(slot));
  }
  for (size_t count = 0; count < framesWritten; ++count) {
    auto slot = std::make_unique<FrameSlot>();
    slot->yuv = MakeFrame();
    stages.writerSlots().Push(std::move(slot));
  }

  const int rotation = info.rotation;
  const auto guarded = [&stages](auto &&stage) {
    try {
      stage();
    } catch (...) {
      stages.Fail(std::current_exception());
    }
  };
  std::thread readerThread([&] {
    try {
      ReadFrames(reader, erasers, yuvAreas, part, trailing ? window : 0, trailing != nullptr,
                 stages);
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
    if (trailing) trailing->Close();
  });
  std::thread writerThread(
      [&] { guarded([&] { WriteFrames(writer, rotation, progress, totals, stages); }); });

  std::thread temporalThread, rejoinThread;
  if (trailing) {
    temporalThread = std::thread([&] { guarded([&] { FillAcrossFrames(temporal, stages); }); });
    std::vector<YuvArea> *written = reader.keepsYuvFrames() ? &yuvAreas.written.back() : nullptr;
    rejoinThread = std::thread([&, written] {
      guarded([&] { RejoinFrames(*trailing, erasers, written, rotation, stages); });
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
      guarded([&] { RepaintFrames(erasers, written, rotation, stages, inOrder); });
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
              erasers[area].Filter(work, item->frame->moduleIndex, static_cast<int>(frameCount));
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
  if (rejoinThread.joinable()) rejoinThread.join();
  writerThread.join();
  stages.RethrowFailure();
  if (reader.framesDecoded() == 0) throw CliError(reader.path() + ": no frame could be decoded");
  return totals;
}

}  // namespace pelloran
