// Erasing a whole video with decoding, filtering and encoding overlapped.
#ifndef PELLORAN_CLI_PIPELINE_VIDEO_PIPELINE_H
#define PELLORAN_CLI_PIPELINE_VIDEO_PIPELINE_H

#include "cli/host/frame_processor.h"
#include "cli/media/video_reader.h"
#include "cli/media/video_writer.h"
#include "cli/pipeline/input_part.h"
#include "cli/pipeline/progress.h"
#include "cli/pipeline/summary.h"
#include "cli/restore/lossy_stage.h"

namespace pelloran {

// One thread decodes and converts frames to the host's pixels, the calling
// thread makes the module's calls (one at a time, in frame order, as the
// editor does), and one thread converts the results back and encodes them;
// packets of copied streams travel along in file order. Only `part` of INPUT
// is read and written, from the last keyframe before its beginning; the
// module is told `frameCount` frames. Returns once every frame is written (the
// caller finishes the writer), with what was repainted; throws the first
// failure of any stage after all stages have stopped. Frames read before the
// input turns out damaged are still processed; any other failure stops at
// once. With a lossy stage, the reader thread prepares each frame for the
// module and the writer thread repaints the decoded picture around the
// module's marks.
EraseTotals EraseAllFrames(VideoReader &reader, FrameProcessor &processor, const InputPart &part,
                           int64_t frameCount, VideoWriter &writer, ProgressBar &progress,
                           const LossyStage *lossyStage = nullptr);

}  // namespace pelloran

#endif  // PELLORAN_CLI_PIPELINE_VIDEO_PIPELINE_H
