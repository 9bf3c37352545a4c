/*
 * Shared steps of the picture and video jobs: choosing and announcing the tolerant detection
 * stage, erasing one picture, writing a picture OUTPUT, and choosing the rectangle to erase.
 * UseLossyStage decides from the options and the input's quality and prints what it chose.
 * MakeLossyStage builds the stage for a processor, and EraseOnePicture runs the module between the
 * stage's Prepare and Finish. ChooseRectangle checks and clips --rect or the module's default, and
 * PlaceRectangles hands it, or several areas, to the processor.
 */
#include "cli/jobs/job_support.h"

#include <cstdio>

#include "cli/cli_error.h"
#include "cli/interrupt.h"
#include "cli/media/jpeg_io.h"

namespace pelloran {

namespace {

// Why the input's text colours are no longer exact; empty when they are.
std::string InputQualityReasons(const VideoInfo &info) {
  std::string reasons;
  const auto add = [&reasons](const std::string &reason) {
    // Reasons join with " and ", e.g. "lossy (h264) and chroma-subsampled (yuv420p)".
    reasons += (reasons.empty() ? "" : " and ") + reason;
  };
  if (info.lossy) add("lossy (" + info.codecName + ")");
  if (info.chromaSubsampled) add("chroma-subsampled (" + info.pixelFormatName + ")");
  if (info.deeperThan8Bits) add("deeper than 8 bits (" + info.pixelFormatName + ", rounded to 8)");
  return reasons;
}

std::string RectText(const std::array<int, 4> &rect) {
  return std::to_string(rect[0]) + "," + std::to_string(rect[1]) + "," + std::to_string(rect[2]) +
         "," + std::to_string(rect[3]);
}

}  // namespace

void Warn(const std::string &message) {
  std::fprintf(stderr, "pelloran: warning: %s\n", message.c_str());
}

bool UseLossyStage(const Options &options, const std::string &path, const VideoInfo *info,
                   const std::string &writing, const std::string &acrossFrames) {
  // Only lossy or chroma-subsampled input turns the stage on by itself; a depth above 8 bits only
  // adds a reason. Without info, only --tolerant or --tolerance do.
  const bool inexact = info != nullptr && (info->lossy || info->chromaSubsampled);
  const std::string reasons = info != nullptr ? InputQualityReasons(*info) : "";
  const bool use = !options.exact && !options.preview &&
                   (options.tolerant || options.tolerance.has_value() || inexact);
  const std::string written = writing.empty() ? "" : "; writing " + writing;
  if (use && !options.quiet) {
    const std::string what = reasons.empty() ? "" : " is " + reasons;
    std::fprintf(stderr,
                 "pelloran: %s%s: tolerant detection (--tolerance %d; --exact for the module "
                 "alone)%s%s\n",
                 path.c_str(), what.c_str(), options.tolerance.value_or(kDefaultTolerance),
                 acrossFrames.c_str(), written.c_str());
  }
  // With the stage off on an inexact input, this warning prints even with --quiet.
  if (!use && !reasons.empty() && !options.preview) {
    Warn(path + " is " + reasons + ": its text colours are not exact, so little text may be found");
  }
  if (!use && !writing.empty() && !options.quiet) {
    std::fprintf(stderr, "pelloran: %s: writing %s\n", path.c_str(), writing.c_str());
  }
  return use;
}

int64_t EraseOnePicture(FrameProcessor &processor, const LossyStage *lossyStage, RgbImage &image,
                        int frameIndex, int frameCount) {
  // Without the stage the processor does everything. With it, the stage prepares the module frame
  // before the filter, then turns the module's marks into its own and repaints the picture;
  // Finish's result is returned.
  if (lossyStage == nullptr) return processor.Process(image, frameIndex, frameCount);
  std::vector<PIXEL_YC> edit(static_cast<size_t>(processor.geometry().capacity()));
  processor.ToModuleFrame(image, edit.data());
  lossyStage->Prepare(edit.data());
  processor.Filter(edit.data(), frameIndex, frameCount);
  MarkMap marks;
  lossyStage->TakeMarks(processor.marks(), marks);
  return lossyStage->Finish(image, marks);
}

std::optional<LossyStage> MakeLossyStage(bool use, const FrameProcessor &processor,
                                         const Options &options) {
  if (!use) return std::nullopt;
  return LossyStage(processor.geometry(), processor.workRectangle(),
                    options.tolerance.value_or(kDefaultTolerance));
}

void WritePngOutput(OutputFile &output, const RgbImage &image, const PngMetadata &metadata) {
  output.Open();
  // A JPEG extension picks JPEG, and any other path gets PNG with the metadata.
  if (HasJpegExtension(output.path())) {
    WriteJpeg(output.stream(), image, output.path());
  } else {
    WritePng(output.stream(), image, metadata, output.path());
  }
  // A signal during the write stops before Commit.
  ThrowIfInterrupted();
  output.Commit();
}

PictureRect ChooseRectangle(const Options &options, const FilterHost &host, int pictureW,
                            int pictureH) {
  const std::array<int, 4> requested =
      options.rect ? *options.rect
                   : std::array<int, 4>{host.track(0), host.track(1), host.track(2), host.track(3)};
  const std::string name =
      (options.rect ? "--rect " : "the module's default rectangle ") + RectText(requested);
  const std::string frame = std::to_string(pictureW) + "x" + std::to_string(pictureH) + " frame";
  // Width and height are checked before clipping, so a size of 0 or below is a usage error of its
  // own.
  if (requested[2] <= 0 || requested[3] <= 0) {
    throw CliError(name + ": its width and height must be 1 or more", kExitUsage);
  }
  const PictureRect rect = ClipToPicture(requested, pictureW, pictureH);
  if (rect.empty()) {
    throw CliError(name + " has no pixel in the " + frame + " (columns 0.." +
                       std::to_string(pictureW - 1) + ", rows 0.." + std::to_string(pictureH - 1) +
                       ")",
                   kExitUsage);
  }
  // A rectangle partly outside the picture is used clipped, with a warning naming the result.
  if (rect != PictureRect{requested[0], requested[1], requested[2], requested[3]}) {
    Warn(name + " reaches past the " + frame + "; using " + rect.text());
  }
  return rect;
}

void PlaceRectangles(FrameProcessor &processor, const Options &options, const FilterHost &host,
                     int pictureW, int pictureH, const std::vector<PictureRect> &areas) {
  // Several areas go in as they are; otherwise ChooseRectangle picks and checks the one rectangle.
  if (areas.size() > 1) {
    processor.PlaceRectangles(areas);
  } else {
    processor.PlaceRectangle(ChooseRectangle(options, host, pictureW, pictureH), options.preview);
  }
}

}  // namespace pelloran
