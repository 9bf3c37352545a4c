// Erasing a whole video with decoding, filtering and encoding overlapped.
#ifndef PELLORAN_CLI_PIPELINE_VIDEO_PIPELINE_H
#define PELLORAN_CLI_PIPELINE_VIDEO_PIPELINE_H

#include <vector>

#include "cli/media/video_reader.h"
#include "cli/media/video_writer.h"
#include "cli/pipeline/area_eraser.h"
#include "cli/pipeline/input_part.h"
#include "cli/pipeline/progress.h"
#include "cli/pipeline/summary.h"

namespace pelloran {

// One thread decodes frames and turns each area around the rectangles into
// the module's pixels (cleaned, with a lossy stage), the calling thread makes
// the module's calls (one at a time, in frame order, as the editor does) and
// puts each area back, and one thread encodes; packets of copied streams
// travel along in file order. A reader that keeps YUV frames hands them to
// the writer as decoded but for the pixels the erasure changed. Only `part` of
// INPUT is read and written, from the last keyframe before its beginning; the
// module is told `frameCount` frames. Returns once every frame is written (the
// caller finishes the writer), with what was repainted; throws the first
// failure of any stage after all stages have stopped. Frames read before the
// input turns out damaged are still processed; any other failure stops at
// once.
// With a `window` of frames each way, areas the lossy stage repaints are then
// filled from the frames around (cli/temporal), on a thread of their own, and
// each frame is written once the `window` frames after it have come.
EraseTotals EraseAllFrames(VideoReader &reader, std::vector<AreaEraser> &erasers, int window,
                           const InputPart &part, int64_t frameCount, VideoWriter &writer,
                           ProgressBar &progress);

}  // namespace pelloran

#endif  // PELLORAN_CLI_PIPELINE_VIDEO_PIPELINE_H
