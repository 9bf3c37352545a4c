#include "cli/jobs/erase_frame.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "cli/cli_error.h"
#include "cli/host/frame_processor.h"
#include "cli/jobs/job_support.h"
#include "cli/pipeline/progress.h"
#include "cli/restore/lossy_stage.h"

namespace pelloran {

namespace {

std::string Seconds(int64_t microseconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(microseconds) / AV_TIME_BASE);
  return text;
}

// The index of the frame at `pts` in a video with a constant frame rate.
int64_t FrameIndexAt(const VideoInfo &info, int64_t pts) {
  return av_rescale_q(pts - info.videoStart, info.timeBase, av_inv_q(info.frameRate));
}

// Decodes the frame --frame or --time picks (the first without either) into
// reader.frame() and returns its index. --time T picks the first frame at or
// after T, as ffmpeg -ss does; --frame N the frame at N / frame rate from the
// first, which is the Nth of a video with a constant frame rate. Both go back
// to the keyframe before it and decode forward from there; without a frame
// rate --frame counts frames from the start.
int64_t DecodeChosenFrame(VideoReader &reader, const Options &options) {
  const VideoInfo &info = reader.info();
  if (options.time) {
    const int64_t target =
        av_rescale_q(info.fileStart + *options.time, AV_TIME_BASE_Q, info.timeBase);
    if (!reader.DecodeFrameAt(target, target)) {
      if (reader.framesDecoded() == 0)
        throw CliError(reader.path() + ": no frame could be decoded");
      const int64_t last =
          av_rescale_q(reader.framePts(), info.timeBase, AV_TIME_BASE_Q) - info.fileStart;
      throw CliError(options.input + ": --time " + TimeText(*options.time) +
                     " is past its last frame (at " + Seconds(last) + ")");
    }
    return info.frameRate.num > 0 ? FrameIndexAt(info, reader.framePts()) : 0;
  }

  const int64_t wanted = options.frame.value_or(0);
  if (wanted > 0 && info.frameRate.num > 0 && info.seekable) {
    // Within half a frame of its time, so that timestamps rounded to the time base still count.
    const AVRational halfFrame{info.frameRate.den, 2 * info.frameRate.num};
    const int64_t earliest =
        info.videoStart + av_rescale_q(2 * wanted - 1, halfFrame, info.timeBase);
    const int64_t latest =
        info.videoStart + av_rescale_q(2 * wanted + 1, halfFrame, info.timeBase) - 1;
    if (!reader.DecodeFrameAt(earliest, std::max(earliest, latest))) {
      if (reader.framesDecoded() == 0)
        throw CliError(reader.path() + ": no frame could be decoded");
      throw CliError(options.input + ": --frame " + std::to_string(wanted) +
                     " is past its last frame (" +
                     std::to_string(FrameIndexAt(info, reader.framePts()) + 1) + " frames)");
    }
    return wanted;
  }

  ProgressBar progress(!options.quiet && wanted > 0 && ::isatty(STDERR_FILENO), wanted + 1, true);
  for (;;) {
    const VideoReader::Item item = reader.Next();
    if (item == VideoReader::Item::kEnd) break;
    if (item != VideoReader::Item::kFrame) continue;
    progress.Update(reader.framesDecoded());
    if (reader.framesDecoded() - 1 < wanted) continue;
    progress.Finish();
    return wanted;
  }
  if (reader.framesDecoded() == 0) throw CliError(reader.path() + ": no frame could be decoded");
  throw CliError(options.input + ": --frame " + std::to_string(wanted) +
                 " is past its last frame (" + std::to_string(reader.framesDecoded()) + " frames)");
}

}  // namespace

EraseTotals EraseVideoFrame(VideoReader &reader, OutputFile &output, FilterHost &host,
                            const Options &options, const std::vector<PictureRect> &areas) {
  const VideoInfo &info = reader.info();
  FrameProcessor processor(host, info.displayWidth(), info.displayHeight());
  PlaceRectangles(processor, options, host, info.displayWidth(), info.displayHeight(), areas);
  const std::optional<LossyStage> lossyStage =
      MakeLossyStage(UseLossyStage(options, options.input, &info), processor, options);
  const int64_t index = DecodeChosenFrame(reader, options);
  EraseTotals totals;
  totals.AddFrame(EraseOnePicture(processor, lossyStage ? &*lossyStage : nullptr, reader.frame(),
                                  static_cast<int>(index), static_cast<int>(info.frameCount)));
  WritePngOutput(output, reader.frame(), PngMetadata{});
  return totals;
}

}  // namespace pelloran
