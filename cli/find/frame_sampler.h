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

// Decoders a search runs side by side, at most, and threads that look at
// the frames: each decoder holds a few frames, each looker a few whole
// frames' worth of buffers.
inline constexpr int kMaxSamplingDecoders = 8;
inline constexpr int kMaxSamplingLookers = 4;

// Decoders for a search on this machine: one a core, within 1 ..
// kMaxSamplingDecoders. Decoding up to the frames wanted takes most of a
// long video's search; the lookers mostly wait.
int SamplingDecoders();
// Lookers: half the cores, within 1 .. kMaxSamplingLookers.
int SamplingLookers();

// Hands each frame of `reader`'s video whose index (at info.frameRate from
// the first frame, within half a frame) is in `frameIndexes` (ascending) to
// `look`, with its index and the number of the looking thread (0 ..
// lookers - 1): frames past the end of the video are left out. Up to
// `decoders` decoders, each with a reader of its own, share the frames
// between keyframes out among them; `lookers` threads turn the frames into
// RGB and call `look`, several at once, in no set order.
// With `fast`, decoders that would wait decode on frame threads instead. A
// damaged video can then give other frames than the same call without
// `fast`: the call returns false if anything was damaged or failed, and the
// frames looked at must be looked at again, without `fast`. Otherwise it
// returns true; the first error of any thread is thrown here, after the
// others have stopped.
bool SampleFrames(const VideoReader &reader, const std::vector<int64_t> &frameIndexes, int decoders,
                  int lookers, bool fast,
                  const std::function<void(const RgbImage &, int64_t, int)> &look);

}  // namespace pelloran

#endif  // PELLORAN_CLI_FIND_FRAME_SAMPLER_H
