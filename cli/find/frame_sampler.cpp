#include "cli/find/frame_sampler.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "cli/cli_error.h"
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

// Frames on their way from the decoders to the lookers, as decoded.
class FrameChannel {
 public:
  FrameChannel(size_t capacity, int producers) : capacity_(capacity), producers_(producers) {}

  // False when the search was called off: the decoder stops.
  bool Put(AvFramePtr frame, int64_t index) {
    std::unique_lock<std::mutex> lock(mutex_);
    spaceFree_.wait(lock, [&] { return cancelled_ || waiting_.size() < capacity_; });
    if (cancelled_) return false;
    waiting_.emplace_back(index, std::move(frame));
    frameReady_.notify_one();
    return true;
  }

  // A decoder is done; with `error`, the search is called off.
  void Finish(std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (error && !error_) error_ = error;
    if (error) cancelled_ = true;
    --producers_;
    frameReady_.notify_all();
    spaceFree_.notify_all();
  }

  // The next frame; false once every decoder has finished and all are taken,
  // or the search was called off.
  bool Take(std::pair<int64_t, AvFramePtr> &frame) {
    std::unique_lock<std::mutex> lock(mutex_);
    frameReady_.wait(lock, [&] { return cancelled_ || !waiting_.empty() || producers_ == 0; });
    if (cancelled_ || waiting_.empty()) return false;
    frame = std::move(waiting_.front());
    waiting_.pop_front();
    spaceFree_.notify_one();
    return true;
  }

  // Calls the search off, keeping the first error.
  void Cancel(std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (error && !error_) error_ = error;
    cancelled_ = true;
    frameReady_.notify_all();
    spaceFree_.notify_all();
  }

  std::exception_ptr error() {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable frameReady_, spaceFree_;
  std::deque<std::pair<int64_t, AvFramePtr>> waiting_;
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

// The earliest and latest timestamps of frame `index`: within half a frame
// of its time, as --frame picks a frame.
std::pair<int64_t, int64_t> FrameTimes(const VideoInfo &info, int64_t index) {
  const AVRational halfFrame{info.frameRate.den, 2 * info.frameRate.num};
  const int64_t earliest =
      info.videoStart + av_rescale_q(std::max<int64_t>(0, 2 * index - 1), halfFrame, info.timeBase);
  const int64_t latest = std::max(
      earliest, info.videoStart + av_rescale_q(2 * index + 1, halfFrame, info.timeBase) - 1);
  return {earliest, latest};
}

// A decoder of the search: a reader of its own, which passes over damage
// and keeps frames as decoded (the lookers turn them into RGB).
std::unique_ptr<VideoReader> OpenDecoder(const std::string &path, int threads) {
  VideoReaderOptions options;
  options.decoderThreads = threads;
  // A cut recording is looked at as far as it decodes.
  options.passOverDamage = true;
  options.keepYuvFrames = true;
  options.anyPixelFormat = true;
  return std::make_unique<VideoReader>(path, options);
}

// The wanted frames (ascending) split among `decoders`, with the keyframes
// `reader` (a decoder not yet used) knows: a decoder decodes on
// from one wanted frame to the next unless a keyframe lies between them, so
// the frames between two keyframes go to one decoder, which decodes them once
// (split, each decoder would decode from the keyframe up to its own). Runs,
// longest first, each go to the decoder with least to decode so far.
std::vector<std::vector<int64_t>> SplitAmongDecoders(VideoReader &reader,
                                                     const std::vector<int64_t> &frameIndexes,
                                                     int decoders) {
  const VideoInfo &info = reader.info();
  // Some demuxers (Matroska's) read their index of keyframes at the first
  // seek. A file that fails here fails in the decoders, which say why.
  try {
    reader.SeekBefore(FrameTimes(info, frameIndexes.back()).second, 1);
  } catch (const CliError &) {
  }
  // Neighbouring wanted frames that one decoder takes in turn, and the first
  // frame it decodes for them.
  struct Run {
    size_t first, end;
    int64_t keyframe;
  };
  std::vector<Run> runs;
  AVStream *stream = reader.format()->streams[reader.videoStreamIndex()];
  int64_t previousLatest = AV_NOPTS_VALUE;
  for (size_t i = 0; i < frameIndexes.size(); ++i) {
    const int64_t latest = FrameTimes(info, frameIndexes[i]).second;
    if (i == 0 || KeyframeBetween(reader, previousLatest, latest)) {
      // Where the index does not tell the keyframe, the run is costed from its first frame.
      int64_t keyframe = frameIndexes[i];
      const int entry = av_index_search_timestamp(stream, latest, AVSEEK_FLAG_BACKWARD);
      const AVIndexEntry *known = entry >= 0 ? avformat_index_get_entry(stream, entry) : nullptr;
      if (known != nullptr && info.frameRate.num > 0) {
        keyframe = std::clamp<int64_t>(av_rescale_q(known->timestamp - info.videoStart,
                                                    info.timeBase, av_inv_q(info.frameRate)),
                                       0, frameIndexes[i]);
      }
      runs.push_back(Run{i, i, keyframe});
    }
    runs.back().end = i + 1;
    previousLatest = latest;
  }
  const auto framesOf = [&](const Run &run) {
    return frameIndexes[run.end - 1] - run.keyframe + 1;
  };
  std::stable_sort(runs.begin(), runs.end(),
                   [&](const Run &a, const Run &b) { return framesOf(a) > framesOf(b); });
  const size_t count = std::min(runs.size(), static_cast<size_t>(std::max(1, decoders)));
  std::vector<std::vector<size_t>> taken(count);
  std::vector<int64_t> load(count, 0);
  for (const Run &run : runs) {
    const size_t least =
        static_cast<size_t>(std::min_element(load.begin(), load.end()) - load.begin());
    load[least] += framesOf(run);
    for (size_t i = run.first; i < run.end; ++i) taken[least].push_back(i);
  }
  std::vector<std::vector<int64_t>> split(count);
  for (size_t decoder = 0; decoder < count; ++decoder) {
    std::sort(taken[decoder].begin(), taken[decoder].end());
    for (const size_t i : taken[decoder]) split[decoder].push_back(frameIndexes[i]);
  }
  return split;
}

// Decodes the wanted frames (ascending) in turn and hands them on; returns
// the damage the reader passed over, empty if none.
std::string DecodeFrames(VideoReader &reader, const std::vector<int64_t> &frameIndexes,
                         FrameChannel &channel) {
  const VideoInfo &info = reader.info();
  int64_t previousPts = AV_NOPTS_VALUE;
  for (const int64_t wanted : frameIndexes) {
    const auto [earliest, latest] = FrameTimes(info, wanted);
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
      if (ended) break;
    } else if (!reader.DecodeFrameAt(earliest, latest)) {
      break;
    }
    previousPts = reader.framePts();
    const int64_t index =
        av_rescale_q(reader.framePts() - info.videoStart, info.timeBase, av_inv_q(info.frameRate));
    AvFramePtr frame = MakeFrame();
    av_frame_move_ref(frame.get(), &reader.yuvFrame());
    if (!channel.Put(std::move(frame), std::max<int64_t>(0, index))) break;
  }
  return reader.damage();
}

}  // namespace

int SamplingDecoders() {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores, 1, kMaxSamplingDecoders);
}

int SamplingLookers() {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores / 2, 1, kMaxSamplingLookers);
}

bool SampleFrames(const VideoReader &reader, const std::vector<int64_t> &frameIndexes, int decoders,
                  int lookers, bool fast,
                  const std::function<void(const RgbImage &, int64_t, int)> &look) {
  if (frameIndexes.empty()) return true;
  std::vector<std::unique_ptr<VideoReader>> readers;
  readers.push_back(OpenDecoder(reader.path(), 1));
  const std::vector<std::vector<int64_t>> split =
      SplitAmongDecoders(*readers.front(), frameIndexes, std::max(1, decoders));
  const int decoding = static_cast<int>(split.size());
  // Decoders the runs leave idle lend their share to frame threads, which
  // decode a run several frames at a time, the same frames where nothing is
  // damaged. On damage they conceal it differently from run to run.
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int threads = fast && decoding < decoders ? std::max(2, cores / decoding) : 1;
  readers.front()->UseDecoderThreads(threads);
  // The others opened side by side, before damage is counted: probing may
  // log harmless complaints.
  readers.resize(static_cast<size_t>(decoding));
  std::vector<std::thread> opening;
  std::vector<std::exception_ptr> openErrors(readers.size());
  for (size_t decoder = 1; decoder < readers.size(); ++decoder) {
    opening.emplace_back([&, decoder] {
      try {
        readers[decoder] = OpenDecoder(reader.path(), threads);
      } catch (...) {
        openErrors[decoder] = std::current_exception();
      }
    });
  }
  for (std::thread &thread : opening) thread.join();
  for (const std::exception_ptr &error : openErrors) {
    if (error) std::rethrow_exception(error);
  }
  const int64_t damageBefore = InputDamageCount();
  const int looking = std::clamp<int>(lookers, 1, static_cast<int>(frameIndexes.size()));
  FrameChannel channel(kWaitingPerDecoder * static_cast<size_t>(decoding), decoding);
  const VideoInfo &info = reader.info();
  std::atomic<bool> damaged{false};
  std::vector<std::thread> workers;
  for (int decoder = 0; decoder < decoding; ++decoder) {
    workers.emplace_back([&, decoder] {
      std::exception_ptr error;
      try {
        const std::string damage = DecodeFrames(*readers[static_cast<size_t>(decoder)],
                                                split[static_cast<size_t>(decoder)], channel);
        if (!damage.empty()) damaged = true;
      } catch (const CliError &cliError) {
        // On frame threads, whatever went wrong is looked at again the
        // repeatable way, which tells it; an interrupt stops.
        if (threads > 1 && cliError.exitCode() < kExitSignalBase) {
          damaged = true;
          channel.Cancel(nullptr);
        } else {
          error = std::current_exception();
        }
      } catch (...) {
        error = std::current_exception();
      }
      channel.Finish(error);
    });
  }
  for (int looker = 0; looker < looking; ++looker) {
    workers.emplace_back([&, looker] {
      try {
        SwsContextPtr scaler;
        RgbImage stored, picture;
        for (std::pair<int64_t, AvFramePtr> frame; channel.Take(frame);) {
          ThrowIfInterrupted();
          DecodedToRgb(*frame.second, info, reader.path(), scaler, stored, picture);
          frame.second.reset();
          look(picture, frame.first, looker);
        }
      } catch (...) {
        channel.Cancel(std::current_exception());
      }
    });
  }
  for (std::thread &worker : workers) worker.join();
  if (const std::exception_ptr error = channel.error()) std::rethrow_exception(error);
  return threads == 1 || (!damaged && InputDamageCount() == damageBefore);
}

}  // namespace pelloran
