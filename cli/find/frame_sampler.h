// Decodes chosen frames of a video, each exactly (from the keyframe before it
// where the frame before it that was looked at lies farther back), on several
// threads at once, each with a reader of its own: with keyframes seconds
// apart most of the time goes into decoding up to the frames wanted.
#ifndef PELLORAN_CLI_FIND_FRAME_SAMPLER_H
#define PELLORAN_CLI_FIND_FRAME_SAMPLER_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cli/media/rgb_image.h"
#include "cli/media/video_reader.h"

namespace pelloran {

// Decoders a search runs side by side, at most.
inline constexpr int kMaxSamplingDecoders = 4;

// Decoders for a search on this machine: half its cores, within 1 ..
// kMaxSamplingDecoders.
int SamplingDecoders();

// Hands each frame of `path` whose index (at info.frameRate from the first
// frame, within half a frame) is in `frameIndexes` (ascending) to `look`, on
// the calling thread, with its index; frames past the end of the video are
// left out. The frames come as the decoders finish them, not in order.
// Errors of any decoder are thrown here, after the others have stopped.
void SampleFrames(const std::string &path, const VideoInfo &info,
                  const std::vector<int64_t> &frameIndexes, int decoders,
                  const std::function<void(const RgbImage &, int64_t)> &look);

}  // namespace pelloran

#endif  // PELLORAN_CLI_FIND_FRAME_SAMPLER_H
