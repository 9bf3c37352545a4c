// The part of INPUT a run writes (--from, --to): which frames and packets go
// to the output, and their timestamps there.
#ifndef PELLORAN_CLI_PIPELINE_INPUT_PART_H
#define PELLORAN_CLI_PIPELINE_INPUT_PART_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/media/ffmpeg_support.h"
#include "cli/media/video_reader.h"

namespace pelloran {

// Times in AV_TIME_BASE units on INPUT's own clock, the one its timestamps
// count on. Without a beginning the output keeps INPUT's timestamps; with one
// the output's clock starts there, as ffmpeg's -ss before -i does.
struct InputPart {
  static constexpr int64_t kOpen = INT64_MIN;
  int64_t begin = kOpen;
  int64_t end = INT64_MAX;
  bool hasBegin() const { return begin != kOpen; }
};

// The part `from` and `to` (microseconds from the start of a video read as
// `info` says) choose, on its own clock. Throws CliError with kExitUsage when
// the part starts past the end of a video whose length is known, naming the
// beginning as `fromText` ("--from 12.5").
InputPart ChoosePart(std::optional<int64_t> from, std::optional<int64_t> to, const VideoInfo &info,
                     const std::string &fromText);

// Reading stops this long past the part's end on INPUT's clock even if a
// stream never reaches it there (one that ended earlier, sparse subtitles):
// more than any muxer lets streams drift apart in a file.
inline constexpr int64_t kReadPastEnd = 10 * int64_t{1000000};

class PartFilter {
 public:
  // `videoTimeBase` is that of the frames' timestamps; `streamTimeBases` those
  // of every stream of INPUT by index (the video's entry is not used).
  PartFilter(const InputPart &part, AVRational videoTimeBase, int videoStream,
             std::vector<AVRational> streamTimeBases);

  enum class Place { kBefore, kInside, kAfter };
  // Where a frame with timestamp `pts` lies; inside the part, `pts` is moved
  // onto the output's clock. A frame at or past the end ends the video.
  Place PlaceFrame(int64_t &pts);
  // Whether a packet of another stream goes to the output; if so its
  // timestamps are moved onto the output's clock. Packets without timestamps go.
  bool KeepPacket(AVPacket &packet);
  // Nothing more of INPUT can go to the output: the video has ended and every
  // other stream has reached the end, or reading has gone kReadPastEnd past it.
  bool finished() const;

 private:
  InputPart part_;
  AVRational videoTimeBase_;
  int videoStream_;
  std::vector<AVRational> timeBases_;
  std::vector<bool> ended_;  // by stream: a packet at or past the end was seen
  bool videoEnded_ = false;
  bool readFarEnough_ = false;
};

}  // namespace pelloran

#endif  // PELLORAN_CLI_PIPELINE_INPUT_PART_H
