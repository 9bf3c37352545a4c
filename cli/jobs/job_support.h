// What the erasing jobs share: the lossy stage's choice and its announcement,
// the rectangle of a run, one picture erased whole, and a picture OUTPUT.
#ifndef PELLORAN_CLI_JOBS_JOB_SUPPORT_H
#define PELLORAN_CLI_JOBS_JOB_SUPPORT_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/host/filter_host.h"
#include "cli/host/frame_processor.h"
#include "cli/host/picture_rect.h"
#include "cli/media/output_file.h"
#include "cli/media/png_io.h"
#include "cli/media/rgb_image.h"
#include "cli/media/video_reader.h"
#include "cli/options.h"
#include "cli/restore/lossy_stage.h"

namespace pelloran {

// "pelloran: warning: `message`" on stderr.
void Warn(const std::string &message);

// The lossy stage runs on lossy or chroma-subsampled input unless --exact, and
// on any input with --tolerant; never for --preview, which shows the module's
// own picture. Announced, or warned about when left off, in one line.
// `writing`, when set, says what a video OUTPUT gets; it is told on the same
// line, or on one of its own without the stage.
bool UseLossyStage(const Options &options, const std::string &path, const VideoInfo *info,
                   const std::string &writing = "", const std::string &acrossFrames = "");

// Runs the module on one picture, through the lossy stage when there is one;
// returns the pixels repainted.
int64_t EraseOnePicture(FrameProcessor &processor, const LossyStage *lossyStage, RgbImage &image,
                        int frameIndex, int frameCount);

std::optional<LossyStage> MakeLossyStage(bool use, const FrameProcessor &processor,
                                         const Options &options);

// Writes `image` as PNG or JPEG, as OUTPUT's extension says, and commits it.
void WritePngOutput(OutputFile &output, const RgbImage &image, const PngMetadata &metadata);

// The rectangle of the run in the picture, checked before any work: --rect
// clipped to the picture, or for a preview without it the module's default
// box. Throws CliError with kExitUsage when none of it is in the picture.
PictureRect ChooseRectangle(const Options &options, const FilterHost &host, int pictureW,
                            int pictureH);

// --rect all with more than one area: every area, in order; otherwise the one rectangle.
void PlaceRectangles(FrameProcessor &processor, const Options &options, const FilterHost &host,
                     int pictureW, int pictureH, const std::vector<PictureRect> &areas);

}  // namespace pelloran

#endif  // PELLORAN_CLI_JOBS_JOB_SUPPORT_H
