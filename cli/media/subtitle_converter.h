// Converts a text subtitle stream to another text format, packet by packet,
// for a container that cannot hold the input's (mov_text in Matroska, SubRip
// or ASS in MP4). Text, timing and the styling both formats know survive.
#ifndef PELLORAN_CLI_MEDIA_SUBTITLE_CONVERTER_H
#define PELLORAN_CLI_MEDIA_SUBTITLE_CONVERTER_H

#include <string>

#include "cli/media/ffmpeg_support.h"

namespace pelloran {

class SubtitleConverter {
 public:
  // Whether `codec` is text that FFmpeg can read and so convert.
  static bool CanConvert(AVCodecID codec);

  // Opens a decoder for `source` and an encoder for `target`, which shares the
  // decoder's styles. `w` and `h` are the video's frame size, which scales the
  // styles' font sizes. `name` is used in messages. Throws CliError.
  SubtitleConverter(const AVStream &source, AVCodecID target, int w, int h,
                    const std::string &name);
  SubtitleConverter(const SubtitleConverter &) = delete;
  SubtitleConverter &operator=(const SubtitleConverter &) = delete;

  // The converted stream's codec, with the header the new format needs.
  const AVCodecParameters &parameters() const { return *parameters_; }

  // Converts `in` (in the source stream's time base) into `out`, with the same
  // time base. Returns false for a packet that shows nothing (a gap between
  // lines), which is left out. Throws CliError.
  bool Convert(const AVPacket &in, AVPacket &out);

 private:
  std::string name_;
  int sourceIndex_ = 0;
  AVRational timeBase_{1, 1000};
  AvCodecContextPtr decoder_;
  AvCodecContextPtr encoder_;
  AvCodecParametersPtr parameters_;
};

}  // namespace pelloran

#endif  // PELLORAN_CLI_MEDIA_SUBTITLE_CONVERTER_H
