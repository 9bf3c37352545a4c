// The erasure of one frame of a video into a picture: the frame --frame or
// --time picks, written as PNG or JPEG.
#ifndef PELLORAN_CLI_JOBS_ERASE_FRAME_H
#define PELLORAN_CLI_JOBS_ERASE_FRAME_H

#include <vector>

#include "cli/host/filter_host.h"
#include "cli/host/picture_rect.h"
#include "cli/media/output_file.h"
#include "cli/media/video_reader.h"
#include "cli/options.h"
#include "cli/pipeline/summary.h"

namespace pelloran {

// Erases the frame --frame or --time picks (the first without either) inside
// `areas` (--rect all) or the run's rectangle, and writes it to OUTPUT.
EraseTotals EraseVideoFrame(VideoReader &reader, OutputFile &output, FilterHost &host,
                            const Options &options, const std::vector<PictureRect> &areas);

}  // namespace pelloran

#endif  // PELLORAN_CLI_JOBS_ERASE_FRAME_H
