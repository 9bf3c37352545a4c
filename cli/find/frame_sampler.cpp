#include "cli/find/frame_sampler.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "cli/interrupt.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace pelloran {

namespace {

// Without an index of keyframes to go by, a frame this near ahead is reached
// by decoding on rather than by a seek to its keyframe.
constexpr int64_t kForwardReachFrames = 48;
// Frames decoded and waiting for `look`, per decoder.
constexpr size_t kWaitingPerDecoder = 2;

// Frames on their way from the decoders to the looking thread.
class FrameChannel {
 public:
  FrameChannel(size_t capacity, int producers) : capacity_(capacity), producers_(producers) {}

  // False when the search was called off: the decoder stops.
  bool Put(const RgbImage &frame, int64_t index) {
    std::unique_lock<std::mutex> lock(mutex_);
    spaceFree_.wait(lock, [&] { return cancelled_ || waiting_.size() < capacity_; });
    if (cancelled_) return false;
    waiting_.emplace_back(index, frame);
    frameReady_.notify_one();
    return true;
  }

  void Finish(std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (error && !error_) error_ = error;
    if (error) cancelled_ = true;
    --producers_;
    frameReady_.notify_all();
    spaceFree_.notify_all();
  }

  // The next frame; false once every decoder has finished and all are taken,
  // or a decoder failed.
  bool Take(std::pair<int64_t, RgbImage> &frame) {
    std::unique_lock<std::mutex> lock(mutex_);
    frameReady_.wait(lock, [&] { return cancelled_ || !waiting_.empty() || producers_ == 0; });
    if (cancelled_ || waiting_.empty()) return false;
    frame = std::move(waiting_.front());
    waiting_.pop_front();
    spaceFree_.notify_one();
    return true;
  }

  void Cancel() {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    spaceFree_.notify_all();
  }

  std::exception_ptr error() {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable frameReady_, spaceFree_;
  std::deque<std::pair<int64_t, RgbImage>> waiting_;
  size_t capacity_;
  int producers_;
  bool cancelled_ = false;
  std::exception_ptr error_;
};

// Whether the demuxer's index knows of a keyframe after `fromPts` and at or
// before `toPts`; with no index, whether `toPts` is more than
// kForwardReachFrames ahead.
bool KeyframeBetween(const VideoReader &reader, int64_t fromPts, int64_t toPts) {
  AVStream *stream = reader.format()->streams[reader.videoStreamIndex()];
  const int entry = av_index_search_timestamp(stream, toPts, AVSEEK_FLAG_BACKWARD);
  const AVIndexEntry *keyframe = entry >= 0 ? avformat_index_get_entry(stream, entry) : nullptr;
  if (keyframe != nullptr) return keyframe->timestamp > fromPts;
  const VideoInfo &info = reader.info();
  const int64_t frameStep =
      std::max<int64_t>(1, av_rescale_q(1, av_inv_q(info.frameRate), info.timeBase));
  return toPts - fromPts > kForwardReachFrames * frameStep;
}

void DecodeFrames(const std::string &path, const VideoInfo &info, const int64_t *first,
                  const int64_t *end, FrameChannel &channel) {
  VideoReaderOptions options;
  // Frame threads would decode as many frames ahead of each one wanted.
  options.decoderThreads = 1;
  // A cut recording is looked at as far as it decodes.
  options.passOverDamage = true;
  VideoReader reader(path, options);
  // Within half a frame of its time, as --frame picks a frame.
  const AVRational halfFrame{info.frameRate.den, 2 * info.frameRate.num};
  int64_t previousPts = AV_NOPTS_VALUE;
  for (const int64_t *wanted = first; wanted != end; ++wanted) {
    const int64_t earliest = info.videoStart + av_rescale_q(std::max<int64_t>(0, 2 * *wanted - 1),
                                                            halfFrame, info.timeBase);
    const int64_t latest = std::max(
        earliest, info.videoStart + av_rescale_q(2 * *wanted + 1, halfFrame, info.timeBase) - 1);
    if (previousPts != AV_NOPTS_VALUE && previousPts >= earliest) continue;
    if (previousPts != AV_NOPTS_VALUE && !KeyframeBetween(reader, previousPts, latest)) {
      reader.SkipPicturesBefore(earliest);
      bool ended = false;
      while (reader.framePts() < earliest && !ended) {
        VideoReader::Item item;
        while ((item = reader.Next()) == VideoReader::Item::kPacket) {
        }
        ended = item == VideoReader::Item::kEnd;
      }
      reader.SkipPicturesBefore(AV_NOPTS_VALUE);
      if (ended) return;
    } else if (!reader.DecodeFrameAt(earliest, latest)) {
      return;
    }
    previousPts = reader.framePts();
    const int64_t index =
        av_rescale_q(reader.framePts() - info.videoStart, info.timeBase, av_inv_q(info.frameRate));
    if (!channel.Put(reader.frame(), std::max<int64_t>(0, index))) return;
  }
}

}  // namespace

int SamplingDecoders() {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores / 2, 1, kMaxSamplingDecoders);
}

void SampleFrames(const std::string &path, const VideoInfo &info,
                  const std::vector<int64_t> &frameIndexes, int decoders,
                  const std::function<void(const RgbImage &, int64_t)> &look) {
  if (frameIndexes.empty()) return;
  const int threads = std::clamp<int>(decoders, 1, static_cast<int>(frameIndexes.size()));
  FrameChannel channel(kWaitingPerDecoder * static_cast<size_t>(threads), threads);
  // Each decoder takes a run of neighbouring frames, which often share a keyframe.
  std::vector<std::thread> workers;
  const int64_t *indexes = frameIndexes.data();
  const size_t count = frameIndexes.size();
  for (int thread = 0; thread < threads; ++thread) {
    const size_t from = count * static_cast<size_t>(thread) / static_cast<size_t>(threads);
    const size_t to = count * static_cast<size_t>(thread + 1) / static_cast<size_t>(threads);
    workers.emplace_back([&, from, to] {
      std::exception_ptr error;
      try {
        DecodeFrames(path, info, indexes + from, indexes + to, channel);
      } catch (...) {
        error = std::current_exception();
      }
      channel.Finish(error);
    });
  }
  std::exception_ptr lookError;
  try {
    for (std::pair<int64_t, RgbImage> frame; channel.Take(frame);) {
      ThrowIfInterrupted();
      look(frame.second, frame.first);
    }
  } catch (...) {
    lookError = std::current_exception();
    channel.Cancel();
  }
  for (std::thread &worker : workers) worker.join();
  if (lookError) std::rethrow_exception(lookError);
  if (const std::exception_ptr error = channel.error()) std::rethrow_exception(error);
}

}  // namespace pelloran
