// The erasure of a video into a video: what is written, the areas and their
// erasers, the writer with the input's streams, and the pipeline's run.
#ifndef PELLORAN_CLI_JOBS_ERASE_VIDEO_H
#define PELLORAN_CLI_JOBS_ERASE_VIDEO_H

#include <optional>
#include <string>
#include <vector>

#include "cli/host/filter_host.h"
#include "cli/host/picture_rect.h"
#include "cli/media/output_file.h"
#include "cli/media/video_reader.h"
#include "cli/media/video_writer.h"
#include "cli/options.h"
#include "cli/pipeline/summary.h"

namespace pelloran {

// The quality of the H.264 written by default for a lossy INPUT: the size of
// a typical recording, and nothing visibly lost where the text was not.
inline constexpr double kDefaultCrf = 18;
inline constexpr const char *kDefaultPreset = "medium";

// What a video OUTPUT holds.
struct VideoOutputChoice {
  std::optional<H264Quality> h264;  // unset: lossless
  // H.264 in the input's own YUV, its frames passed on as decoded but for
  // the pixels the erasure changed; otherwise frames go through RGB.
  bool yuvFrames = false;
  std::string pixelFormatName;   // of the H.264 written
  bool chosenByDefault = false;  // lossy INPUT, neither --crf nor --lossless
  // Why a lossy INPUT gets a lossless file unasked ("INPUT has alpha"); empty otherwise.
  std::string losslessBecause;

  // "H.264 yuv420p, crf 18, preset medium", "lossless FFV1 (bgr0)", ...
  std::string Describe(VideoContainer container, bool alpha) const;
};

// Lossy INPUT gets H.264 like itself, lossless INPUT a lossless file, unless
// --crf or --lossless says otherwise. Throws CliError with kExitUsage for a
// --preset with nothing to apply to.
VideoOutputChoice ChooseVideoOutput(const Options &options, const VideoReader &reader,
                                    VideoContainer container);

// Frames each way that the temporal stage looks at: --window (or its
// default) at the video's frame rate, with the lossy stage; 0 without it, for
// a preview, or at an unknown frame rate.
int TemporalWindow(const Options &options, const VideoInfo &info, bool lossyStage);

// Erases `rects` (inside the picture, in call order) in every frame of the
// part --from and --to choose, through the lossy stage at `tolerance` when
// set, and writes OUTPUT as `choice` says; the reader must keep YUV frames
// exactly when the choice says so. Commits OUTPUT.
EraseTotals EraseVideo(VideoReader &reader, OutputFile &output, VideoContainer container,
                       const VideoOutputChoice &choice, FilterHost &host, const Options &options,
                       const std::vector<PictureRect> &rects, std::optional<int> tolerance);

}  // namespace pelloran

#endif  // PELLORAN_CLI_JOBS_ERASE_VIDEO_H
