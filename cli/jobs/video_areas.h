// The areas around a video run's rectangles that are lent to the module.
#ifndef PELLORAN_CLI_JOBS_VIDEO_AREAS_H
#define PELLORAN_CLI_JOBS_VIDEO_AREAS_H

#include <vector>

#include "cli/host/frame_area.h"
#include "cli/host/picture_rect.h"
#include "cli/media/video_reader.h"

namespace pelloran {

// `rects` (upright, as players show the frames; in call order) grouped into
// areas, upright too: laid out on the frames as stored, whose chroma samples
// cover chromaW x chromaH pixels, and grown for a temporal stage when it looks
// `window` frames each way (it follows the background farther than the module
// reads). The same rectangles give the same areas in every job.
std::vector<FrameArea> VideoAreas(const std::vector<PictureRect> &rects, const VideoInfo &info,
                                  int chromaW, int chromaH, int window);

}  // namespace pelloran

#endif  // PELLORAN_CLI_JOBS_VIDEO_AREAS_H
