/*
 * Decides which video frames and which packets of other streams fall inside the part of INPUT
 * chosen by --from and --to, and moves what is kept onto the output's clock. PartFilter compares
 * each timestamp, in its own stream's time base, with the begin and end held in AV_TIME_BASE
 * units. It records when the video and each other stream reach the end, and finished() combines
 * those flags so that reading can stop. ChoosePart turns the options into an InputPart on INPUT's
 * clock.
 */
#include "cli/pipeline/input_part.h"

#include <algorithm>
#include <cstdio>

#include "cli/cli_error.h"

namespace pelloran {

namespace {

// `value` in `timeBase` moved back by the part's beginning.
int64_t Shifted(int64_t value, AVRational timeBase, const InputPart &part) {
  // Missing timestamps, and parts without a beginning, leave the value unchanged.
  if (!part.hasBegin() || value == AV_NOPTS_VALUE) return value;
  // Example: a begin of 2,000,000 µs in a 1/1000 time base is 2000, so a pts of 2500 becomes 500.
  return value - av_rescale_q(part.begin, AV_TIME_BASE_Q, timeBase);
}

}  // namespace

PartFilter::PartFilter(const InputPart &part, AVRational videoTimeBase, int videoStream,
                       std::vector<AVRational> streamTimeBases)
    : part_(part),
      videoTimeBase_(videoTimeBase),
      videoStream_(videoStream),
      timeBases_(std::move(streamTimeBases)),
      ended_(timeBases_.size(), false) {
  // The video's own entry is marked ended at once, so finished() waits on videoEnded_ for it. An
  // index outside the stream list is ignored.
  if (videoStream_ >= 0 && static_cast<size_t>(videoStream_) < ended_.size()) {
    ended_[static_cast<size_t>(videoStream_)] = true;
  }
}

PartFilter::Place PartFilter::PlaceFrame(int64_t &pts) {
  // av_compare_ts compares across the two time bases. A frame exactly at begin counts as inside.
  if (part_.hasBegin() && av_compare_ts(pts, videoTimeBase_, part_.begin, AV_TIME_BASE_Q) < 0) {
    return Place::kBefore;
  }
  // The end is exclusive: a frame at end lies after the part, and it ends the video.
  if (part_.end != INT64_MAX &&
      av_compare_ts(pts, videoTimeBase_, part_.end, AV_TIME_BASE_Q) >= 0) {
    videoEnded_ = true;
    return Place::kAfter;
  }
  pts = Shifted(pts, videoTimeBase_, part_);
  return Place::kInside;
}

bool PartFilter::KeepPacket(AVPacket &packet) {
  const size_t stream = static_cast<size_t>(packet.stream_index);
  // Packets of a stream unknown at construction are dropped.
  if (stream >= timeBases_.size()) return false;
  const AVRational timeBase = timeBases_[stream];
  // pts is preferred and dts is used when pts is missing. With neither, the packet is kept and its
  // timestamps stay unset.
  const int64_t time = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
  if (time != AV_NOPTS_VALUE) {
    if (part_.hasBegin() && av_compare_ts(time, timeBase, part_.begin, AV_TIME_BASE_Q) < 0) {
      return false;
    }
    if (part_.end != INT64_MAX && av_compare_ts(time, timeBase, part_.end, AV_TIME_BASE_Q) >= 0) {
      ended_[stream] = true;
      // The first test keeps end + kReadPastEnd from overflowing. Example: with end at 5,000,000
      // µs, a packet at 15,000,000 µs or later sets readFarEnough_.
      if (part_.end <= INT64_MAX - kReadPastEnd &&
          av_compare_ts(time, timeBase, part_.end + kReadPastEnd, AV_TIME_BASE_Q) >= 0) {
        readFarEnough_ = true;
      }
      return false;
    }
  }
  packet.pts = Shifted(packet.pts, timeBase, part_);
  packet.dts = Shifted(packet.dts, timeBase, part_);
  return true;
}

bool PartFilter::finished() const {
  // Nothing is finished until a video frame has reached the end, even if every other stream
  // already has.
  if (!videoEnded_) return false;
  return readFarEnough_ ||
         std::all_of(ended_.begin(), ended_.end(), [](bool ended) { return ended; });
}

InputPart ChoosePart(std::optional<int64_t> from, std::optional<int64_t> to, const VideoInfo &info,
                     const std::string &fromText) {
  InputPart part;
  if (from) {
    // A duration of 0 or less counts as unknown and skips the check. A known duration of
    // 12,500,000 is printed as "12.500 s".
    if (info.duration > 0 && *from >= info.duration) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%.3f s",
                    static_cast<double>(info.duration) / AV_TIME_BASE);
      throw CliError(fromText + " is past the end of INPUT (" + seconds + ")", kExitUsage);
    }
    // `from` and `to` count from the file's start, so fileStart is added to put them on INPUT's
    // clock.
    part.begin = info.fileStart + *from;
  }
  if (to) part.end = info.fileStart + *to;
  return part;
}

}  // namespace pelloran
