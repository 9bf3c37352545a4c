// JPEG output of a single picture, through FFmpeg's MJPEG encoder.
#ifndef PELLORAN_CLI_MEDIA_JPEG_IO_H
#define PELLORAN_CLI_MEDIA_JPEG_IO_H

#include <cstdio>
#include <string>

#include "cli/media/rgb_image.h"

namespace pelloran {

// A file name ending in .jpg or .jpeg, in any case.
bool HasJpegExtension(const std::string &path);

// Writes `image` (RGB; alpha cannot be kept and is an error) as a baseline
// JPEG, 4:4:4 at high quality, so that the erased area gains no more loss
// than the rest of a screenshot. Throws CliError when a write fails.
void WriteJpeg(FILE *file, const RgbImage &image, const std::string &name);

}  // namespace pelloran

#endif  // PELLORAN_CLI_MEDIA_JPEG_IO_H
