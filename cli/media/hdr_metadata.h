// The static HDR metadata of a video: the mastering display's colour volume
// and the content light level, which players of .mp4 and .mkv read from the
// video stream's side data.
#ifndef PELLORAN_CLI_MEDIA_HDR_METADATA_H
#define PELLORAN_CLI_MEDIA_HDR_METADATA_H

#include <optional>
#include <string>

extern "C" {
#include <libavutil/mastering_display_metadata.h>
}

namespace pelloran {

class VideoReader;

struct HdrMetadata {
  std::optional<AVMasteringDisplayMetadata> masteringDisplay;
  std::optional<AVContentLightMetadata> contentLight;
};

// The metadata the video stream's side data holds (from the container); what
// it lacks, for a video with an HDR transfer (PQ, HLG), from the first frame
// that decodes, where HEVC (SEI) and AV1 (metadata) carry it in their own
// stream. A first frame that cannot be read gives nothing. Throws CliError
// only when interrupted.
HdrMetadata ReadHdrMetadata(const VideoReader &reader);

// The metadata as x264's parameters ("mastering-display=...:cll=..."), which
// it writes as SEI; empty when there is none x264 can take.
std::string X264HdrParameters(const HdrMetadata &hdr);

}  // namespace pelloran

#endif  // PELLORAN_CLI_MEDIA_HDR_METADATA_H
