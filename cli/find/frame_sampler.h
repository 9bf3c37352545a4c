// Decodes chosen frames of a video, each exactly (from the keyframe before it
// where the frame before it that was looked at lies farther back), on several
// threads at once, each with a reader of its own: with keyframes seconds
// apart most of the time goes into decoding up to the frames wanted, so no
// two decoders decode the same frames, and the frames are looked at on
// threads of their own.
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

// Hands each frame of `reader`'s video whose index (at info.frameRate from
// the first frame, within half a frame) is in `frameIndexes` (ascending) to
// `look`, with its index and the number of the looking thread (0 ..
// lookers - 1): frames past the end of the video are left out. Up to
// `decoders` decoders, each with a reader of its own, share the frames
// between keyframes out among them; `lookers` threads turn the frames into
// RGB and call `look`, several at once, in no set order. The first error of
// any thread is thrown here, after the others have stopped.
void SampleFrames(const VideoReader &reader, const std::vector<int64_t> &frameIndexes, int decoders,
                  int lookers, const std::function<void(const RgbImage &, int64_t, int)> &look);

}  // namespace pelloran

#endif  // PELLORAN_CLI_FIND_FRAME_SAMPLER_H
