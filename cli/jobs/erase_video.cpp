/*
 * Decides what a video OUTPUT holds and runs the erasure of every frame into it. ChooseVideoOutput
 * picks H.264 or a lossless codec from the options and the input's format. EraseVideo then builds
 * one AreaEraser per rectangle on the chroma grid of the frames it keeps, and opens a VideoWriter
 * with the input's size, colour and HDR properties and its copied streams. It hands both to
 * EraseAllFrames and commits OUTPUT only after the writer finishes and no interrupt is pending.
 */
#include "cli/jobs/erase_video.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "cli/cli_error.h"
#include "cli/host/frame_area.h"
#include "cli/interrupt.h"
#include "cli/jobs/video_areas.h"
#include "cli/media/hdr_metadata.h"
#include "cli/media/rotation.h"
#include "cli/media/yuv_area.h"
#include "cli/pipeline/area_eraser.h"
#include "cli/pipeline/input_part.h"
#include "cli/pipeline/progress.h"
#include "cli/pipeline/video_pipeline.h"
#include "cli/temporal/temporal_stage.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace pelloran {

namespace {

void Warn(const std::string &message) {
  std::fprintf(stderr, "pelloran: warning: %s\n", message.c_str());
}

// Names the container in warnings; any container other than AVI and MP4 is reported as .mkv.
const char *ExtensionOf(VideoContainer container) {
  switch (container) {
    case VideoContainer::kAvi:
      return ".avi";
    case VideoContainer::kMp4:
      return ".mp4";
    default:
      return ".mkv";
  }
}

// Frames of the part, as far as the file says; 0 when it does not.
int64_t FramesInPart(const Options &options, const VideoInfo &info) {
  // The whole video uses its own count, which may itself be 0.
  if (!options.from && !options.to) return info.frameCount;
  if (info.frameRate.num <= 0) return 0;
  const int64_t from = options.from.value_or(0);
  const int64_t to = options.to ? *options.to : info.duration;
  if (to <= from) return 0;
  // Microseconds to frames, e.g. --from 2 s --to 5 s at 25 fps: 3,000,000 × 25 / 1,000,000 = 75
  // frames. A missing --to runs to the duration, and an empty or reversed part gives 0.
  return av_rescale_q(to - from, AV_TIME_BASE_Q, av_inv_q(info.frameRate));
}

// Whether libx264 takes frames of `format` as they are.
bool X264Takes(AVPixelFormat format) {
  // No libx264, or one without a format list, counts as taking nothing; the list ends at
  // AV_PIX_FMT_NONE.
  const AVCodec *codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr || codec->pix_fmts == nullptr) return false;
  for (const AVPixelFormat *taken = codec->pix_fmts; *taken != AV_PIX_FMT_NONE; ++taken) {
    if (*taken == format) return true;
  }
  return false;
}

// Whether the frames can go to the encoder as decoded: planar YUV that x264
// takes, at a size its chroma divides.
bool YuvFramesFit(const VideoReader &reader) {
  const VideoInfo &info = reader.info();
  const AVPixelFormat format = reader.pixelFormat();
  // Alpha rules YUV out. Each dimension must be a whole number of chroma samples, so with a chroma
  // width of 2 an odd width fails.
  return !info.alpha && YuvAreaSupports(format) && X264Takes(format) &&
         info.width % ChromaWidth(format) == 0 && info.height % ChromaHeight(format) == 0;
}

}  // namespace

int TemporalWindow(const Options &options, const VideoInfo &info, bool lossyStage) {
  if (!lossyStage || options.preview) return 0;
  // An unknown frame rate goes to WindowFrames as 0 frames per second.
  const double framesPerSecond = info.frameRate.num > 0 ? av_q2d(info.frameRate) : 0.0;
  return WindowFrames(options.windowSeconds.value_or(kDefaultWindowSeconds), framesPerSecond);
}

std::string VideoOutputChoice::Describe(VideoContainer container, bool alpha) const {
  if (h264) {
    char quality[64];
    std::snprintf(quality, sizeof quality, ", crf %g, preset ", h264->crf);
    return "H.264 " + pixelFormatName + quality + h264->preset;
  }
  // Without H.264, MP4 is described as lossless H.264 in rgb24 and any other container as FFV1,
  // with or without alpha.
  if (container == VideoContainer::kMp4) return "lossless H.264 (rgb24)";
  return std::string("lossless FFV1 (") + (alpha ? "bgra" : "bgr0") + ")";
}

VideoOutputChoice ChooseVideoOutput(const Options &options, const VideoReader &reader,
                                    VideoContainer container) {
  const VideoInfo &info = reader.info();
  VideoOutputChoice choice;
  // AVI cannot hold H.264, so a lossy input gets H.264 by default only in MP4 or Matroska, and
  // only when its frames fit.
  const bool h264Container = container != VideoContainer::kAvi;
  const bool yuvFits = YuvFramesFit(reader);
  if (options.crf) {
    choice.h264 =
        H264Quality{*options.crf, options.preset.empty() ? kDefaultPreset : options.preset};
  } else if (!options.lossless && info.lossy && h264Container && yuvFits) {
    // A lossy recording comes back as one: its own YUV, about its size.
    choice.h264 =
        H264Quality{kDefaultCrf, options.preset.empty() ? kDefaultPreset : options.preset};
    choice.chosenByDefault = true;
  } else if (!options.lossless && info.lossy) {
    // A lossy recording that cannot come back as one is told why.
    choice.losslessBecause =
        !h264Container ? ".avi holds FFV1"
        : info.alpha   ? "INPUT has alpha"
                       : "INPUT's " + info.pixelFormatName + " at " + std::to_string(info.width) +
                           " x " + std::to_string(info.height) + " cannot go to H.264 as decoded";
  }
  // This check comes after the choice, so a --preset on a lossy input that fell back to lossless
  // is also a usage error.
  if (!choice.h264 && !options.preset.empty()) {
    throw CliError(
        "--preset sets the H.264 encoder's speed, and OUTPUT is lossless here; add --crf N",
        kExitUsage);
  }
  if (choice.h264) {
    // Frames stay YUV only when the input is YUV and fits x264. Otherwise the reported format is
    // yuv420p.
    choice.yuvFrames = yuvFits && info.yuv;
    choice.pixelFormatName = choice.yuvFrames ? info.pixelFormatName : "yuv420p";
  }
  return choice;
}

EraseTotals EraseVideo(VideoReader &reader, OutputFile &output, VideoContainer container,
                       const VideoOutputChoice &choice, FilterHost &host, const Options &options,
                       const std::vector<PictureRect> &rects, std::optional<int> tolerance) {
  const VideoInfo &info = reader.info();
  const AVPixelFormat format = reader.pixelFormat();
  // RGB frames have a chroma sample per pixel, so areas lie on whole pixels.
  const int chromaW = choice.yuvFrames ? ChromaWidth(format) : 1;
  const int chromaH = choice.yuvFrames ? ChromaHeight(format) : 1;
  // Areas lie on the chroma samples of the frames as stored; the module and
  // the stage see them upright, as players show them.
  const int window = TemporalWindow(options, info, tolerance.has_value());
  std::vector<AreaEraser> erasers;
  for (const FrameArea &area : VideoAreas(rects, info, chromaW, chromaH, window)) {
    erasers.emplace_back(host, area, options.preview, tolerance);
  }
  const InputPart part = ChoosePart(options.from, options.to, info,
                                    options.from ? "--from " + TimeText(*options.from) : "");
  const int64_t frameCount = FramesInPart(options, info);

  VideoOutputFormat outputFormat;
  outputFormat.width = info.width;
  outputFormat.height = info.height;
  outputFormat.alpha = info.alpha;
  outputFormat.timeBase = info.timeBase;
  outputFormat.frameRate = info.frameRate;
  outputFormat.sampleAspectRatio = info.sampleAspectRatio;
  outputFormat.colorPrimaries = info.colorPrimaries;
  outputFormat.colorTransfer = info.colorTransfer;
  outputFormat.h264 = choice.h264;
  // Only frames passed on as YUV carry the decoder's chroma siting and field order.
  if (choice.yuvFrames) {
    outputFormat.yuvFrames = format;
    outputFormat.chromaLocation = info.chromaLocation;
    outputFormat.fieldOrder = info.fieldOrder;
  }
  outputFormat.sourceYuv = info.yuv;
  outputFormat.yuvMatrix = info.yuvMatrix;
  outputFormat.yuvRange = info.yuvRange;
  outputFormat.hdr = ReadHdrMetadata(reader);

  // Everything above that can throw runs before OUTPUT is opened.
  output.Open();
  VideoWriter writer(container, output.fd(), output.seekable(), outputFormat, output.path());
  const AVFormatContext &source = *reader.format();
  writer.KeepVideoProperties(*source.streams[reader.videoStreamIndex()]);
  int ignored = 0, covers = 0;
  // Audio and subtitles (unless --no-subtitles) are copied, and attachments only into Matroska.
  // Cover pictures and other streams are counted for one warning each, while skipped subtitles are
  // not counted.
  for (unsigned index = 0; index < source.nb_streams; ++index) {
    const AVStream &stream = *source.streams[index];
    if (static_cast<int>(index) == reader.videoStreamIndex()) continue;
    const AVMediaType type = stream.codecpar->codec_type;
    if (type == AVMEDIA_TYPE_SUBTITLE && options.noSubtitles) continue;
    const bool attachmentKept =
        type == AVMEDIA_TYPE_ATTACHMENT && container == VideoContainer::kMatroska;
    if (type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_SUBTITLE || attachmentKept) {
      writer.AddCopiedStream(stream);
    } else if ((stream.disposition & AV_DISPOSITION_ATTACHED_PIC) != 0) {
      ++covers;
    } else {
      ++ignored;
    }
  }
  if (covers > 0) Warn("leaving out INPUT's cover picture (a still image beside its video)");
  if (ignored > 0) {
    Warn("leaving out " + std::to_string(ignored) +
         " stream(s) of INPUT that are neither its video, audio nor subtitles");
  }
  writer.CopyGlobalMetadata(source, part.begin, part.end);
  writer.Begin();
  // Begin reports in leftOut what the container could not hold, joined here into one warning.
  if (!writer.leftOut().empty()) {
    std::string items;
    for (const std::string &item : writer.leftOut()) items += (items.empty() ? "" : ", ") + item;
    Warn(output.path() + ": " + ExtensionOf(container) + " cannot hold " + items + "; left out");
  }

  // The bar's total counts as exact only for the whole video with an exact count; a part's count
  // is an estimate from its length.
  ProgressBar progress(!options.quiet && ::isatty(STDERR_FILENO), frameCount,
                       info.frameCountExact && !options.from && !options.to);
  const EraseTotals totals =
      EraseAllFrames(reader, erasers, window, part, frameCount, writer, progress);
  if (!reader.damage().empty() && totals.frames > 0) {
    Warn(options.input + ": damaged or truncated video " + reader.damage() + "; " + output.path() +
         " holds the " + std::to_string(totals.frames) + " frame(s) that decoded");
  }
  // No frame at all throws before Finish and Commit, so OUTPUT is not committed.
  if (totals.frames == 0) {
    std::string where;
    if (options.from) where = " from --from " + TimeText(*options.from);
    if (options.to) where += " before --to " + TimeText(*options.to);
    throw CliError(options.input + ": no frame" + where);
  }
  // The last interrupt check comes after the trailer is written, so a signal during Finish still
  // leaves OUTPUT uncommitted.
  writer.Finish();
  progress.Finish();
  ThrowIfInterrupted();
  output.Commit();
  return totals;
}

}  // namespace pelloran
