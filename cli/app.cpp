#include "cli/app.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>

#include "cli/cli_error.h"
#include "cli/find/text_finder.h"
#include "cli/host/filter_host.h"
#include "cli/host/frame_processor.h"
#include "cli/host/picture_rect.h"
#include "cli/interrupt.h"
#include "cli/jobs/erase_video.h"
#include "cli/media/output_file.h"
#include "cli/media/png_io.h"
#include "cli/media/video_reader.h"
#include "cli/media/video_writer.h"
#include "cli/options.h"
#include "cli/pipeline/progress.h"
#include "cli/pipeline/summary.h"
#include "cli/pipeline/video_pipeline.h"
#include "cli/restore/lossy_stage.h"
#include "cli/temporal/temporal_stage.h"

#ifndef PELLORAN_VERSION
#define PELLORAN_VERSION "unknown"
#endif

namespace pelloran {

namespace {

using Clock = std::chrono::steady_clock;

enum class OutputFormat { kPng, kMatroska, kAvi, kMp4 };

struct FileCloser {
  void operator()(FILE *file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// INPUT opened once: its identity is that of the file actually read, and its
// first bytes tell a PNG from a video.
struct InputFile {
  std::string path;
  struct stat status {};
  FilePtr file;
  bool png = false;
  size_t signatureBytesRead = 0;
};

InputFile OpenInput(const std::string &path) {
  InputFile input;
  input.path = path;
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) throw CliError(path + ": " + ErrnoText(errno));
  if (S_ISDIR(status.st_mode)) throw CliError(path + ": INPUT is a directory");
  input.file.reset(std::fopen(path.c_str(), "rb"));
  if (!input.file) throw CliError(path + ": cannot read: " + ErrnoText(errno));
  if (::fstat(fileno(input.file.get()), &input.status) != 0) {
    throw CliError(path + ": " + ErrnoText(errno));
  }
  uint8_t signature[kPngSignatureSize];
  const size_t got = std::fread(signature, 1, sizeof signature, input.file.get());
  if (std::ferror(input.file.get())) throw CliError(path + ": cannot read: " + ErrnoText(errno));
  if (got == 0) throw CliError(path + ": INPUT is empty");
  input.png = HasPngSignature(signature, got);
  input.signatureBytesRead = got;
  if (!input.png && !S_ISREG(input.status.st_mode)) {
    throw CliError(path + ": not a PNG image, and a video INPUT must be a regular file");
  }
  return input;
}

std::string LowerExtension(const std::string &path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string extension = path.substr(dot);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension;
}

OutputFormat ChooseOutputFormat(const OutputFile &output, bool pngInput) {
  const std::string extension = LowerExtension(output.path());
  if (extension == ".png") return OutputFormat::kPng;
  if (extension == ".mkv") return OutputFormat::kMatroska;
  if (extension == ".avi") return OutputFormat::kAvi;
  if (extension == ".mp4") return OutputFormat::kMp4;
  // A device or pipe has no extension to go by; it gets what INPUT is.
  if (output.inPlace()) return pngInput ? OutputFormat::kPng : OutputFormat::kMatroska;
  throw CliError(output.path() + ": unknown output extension '" + extension +
                     "' (use .png, .mkv, .avi or .mp4)",
                 kExitUsage);
}

VideoContainer ContainerOf(OutputFormat format) {
  switch (format) {
    case OutputFormat::kAvi:
      return VideoContainer::kAvi;
    case OutputFormat::kMp4:
      return VideoContainer::kMp4;
    default:
      return VideoContainer::kMatroska;
  }
}

void Warn(const std::string &message) {
  std::fprintf(stderr, "pelloran: warning: %s\n", message.c_str());
}

// Why the input's text colours are no longer exact; empty when they are.
std::string InputQualityReasons(const VideoInfo &info) {
  std::string reasons;
  const auto add = [&reasons](const std::string &reason) {
    reasons += (reasons.empty() ? "" : " and ") + reason;
  };
  if (info.lossy) add("lossy (" + info.codecName + ")");
  if (info.chromaSubsampled) add("chroma-subsampled (" + info.pixelFormatName + ")");
  if (info.deeperThan8Bits) add("deeper than 8 bits (" + info.pixelFormatName + ", rounded to 8)");
  return reasons;
}

// The lossy stage runs on lossy or chroma-subsampled input unless --exact, and
// on any input with --tolerant; never for --preview, which shows the module's
// own picture. Announced, or warned about when left off, in one line.
// `writing`, when set, says what a video OUTPUT gets; it is told on the same
// line, or on one of its own without the stage.
bool UseLossyStage(const Options &options, const std::string &path, const VideoInfo *info,
                   const std::string &writing = "", const std::string &acrossFrames = "") {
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
  if (!use && !reasons.empty()) {
    Warn(path + " is " + reasons + ": its text colours are not exact, so little text may be found");
  }
  if (!use && !writing.empty() && !options.quiet) {
    std::fprintf(stderr, "pelloran: %s: writing %s\n", path.c_str(), writing.c_str());
  }
  return use;
}

// Runs the module on one picture, through the lossy stage when there is one;
// returns the pixels repainted.
int64_t EraseOnePicture(FrameProcessor &processor, const LossyStage *lossyStage, RgbImage &image,
                        int frameIndex, int frameCount) {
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
  WritePng(output.stream(), image, metadata, output.path());
  ThrowIfInterrupted();
  output.Commit();
}

std::string RectText(const std::array<int, 4> &rect) {
  return std::to_string(rect[0]) + "," + std::to_string(rect[1]) + "," + std::to_string(rect[2]) +
         "," + std::to_string(rect[3]);
}

// The rectangle of the run in the picture, checked before any work: --rect
// clipped to the picture, or for a preview without it the module's default
// box. Throws CliError with kExitUsage when none of it is in the picture.
PictureRect ChooseRectangle(const Options &options, const FilterHost &host, int pictureW,
                            int pictureH) {
  const std::array<int, 4> requested =
      options.rect ? *options.rect
                   : std::array<int, 4>{host.track(0), host.track(1), host.track(2), host.track(3)};
  const std::string name =
      (options.rect ? "--rect " : "the module's default rectangle ") + RectText(requested);
  const std::string frame = std::to_string(pictureW) + "x" + std::to_string(pictureH) + " frame";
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
  if (rect != PictureRect{requested[0], requested[1], requested[2], requested[3]}) {
    Warn(name + " reaches past the " + frame + "; using " + rect.text());
  }
  return rect;
}

// --rect all with more than one area: every area, in order; otherwise the one rectangle.
void PlaceRectangles(FrameProcessor &processor, const Options &options, const FilterHost &host,
                     int pictureW, int pictureH, const std::vector<PictureRect> &areas) {
  if (areas.size() > 1) {
    processor.PlaceRectangles(areas);
  } else {
    processor.PlaceRectangle(ChooseRectangle(options, host, pictureW, pictureH), options.preview);
  }
}

EraseTotals ErasePicture(InputFile &input, OutputFile &output, FilterHost &host,
                         const Options &options, const std::vector<PictureRect> &areas) {
  PngPicture picture = ReadPng(input.file.get(), input.path, input.signatureBytesRead);
  input.file.reset();
  const int w = picture.image.width, h = picture.image.height;
  FrameProcessor processor(host, w, h);
  PlaceRectangles(processor, options, host, w, h, areas);
  const std::optional<LossyStage> lossyStage =
      MakeLossyStage(UseLossyStage(options, input.path, nullptr), processor, options);
  EraseTotals totals;
  totals.AddFrame(
      EraseOnePicture(processor, lossyStage ? &*lossyStage : nullptr, picture.image, 0, 1));
  WritePngOutput(output, picture.image, picture.metadata);
  return totals;
}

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

EraseTotals EraseVideoIntoVideo(VideoReader &reader, OutputFile &output, VideoContainer container,
                                FilterHost &host, const Options &options,
                                const std::vector<PictureRect> &areas) {
  const VideoInfo &info = reader.info();
  const std::vector<PictureRect> rects =
      areas.size() > 1 ? areas
                       : std::vector<PictureRect>{ChooseRectangle(
                             options, host, info.displayWidth(), info.displayHeight())};
  const VideoOutputChoice choice = ChooseVideoOutput(options, reader, container);
  if (choice.yuvFrames) reader.KeepYuvFrames();
  std::string writing;
  if (choice.chosenByDefault) {
    writing = choice.Describe(container, info.alpha) + " (--lossless for a lossless file)";
  } else if (choice.yuvFrames) {
    writing = choice.Describe(container, info.alpha);
  }
  // The window the temporal stage looks across, should the lossy stage run.
  std::string acrossFrames;
  if (TemporalWindow(options, info, true) > 0) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g",
                  options.windowSeconds.value_or(kDefaultWindowSeconds));
    acrossFrames = std::string("; each frame filled from the frames ") + seconds +
                   " s around it (--per-frame for each alone)";
  }
  const bool lossy = UseLossyStage(options, options.input, &info, writing, acrossFrames);
  return EraseVideo(
      reader, output, container, choice, host, options, rects,
      lossy ? std::optional<int>(options.tolerance.value_or(kDefaultTolerance)) : std::nullopt);
}

// The line that ends every erasing run, and the warning for a run that found no text.
void Report(const EraseTotals &totals, const Options &options, const OutputFile &output,
            double seconds) {
  if (!options.quiet && !options.preview) {
    std::optional<int64_t> bytes;
    struct stat status;
    if (!output.inPlace() && ::stat(output.path().c_str(), &status) == 0) bytes = status.st_size;
    std::fprintf(stderr, "pelloran: %s\n",
                 SummaryLine(totals, seconds, output.path(), bytes).c_str());
  }
  if (totals.frames > 0 && totals.framesWithText == 0) {
    Warn(
        "no text found in any frame: the rectangle may miss the text (see it with --preview), "
        "or the text's colours are too far from exact (see --tolerance)");
  }
}

std::string ModulePath(const Options &options) {
  return options.modulePath.empty() ? FindModule() : options.modulePath;
}

void CheckRectangleTracks(const FilterHost &host) {
  if (host.trackCount() < 4) {
    throw CliError("the module has " + std::to_string(host.trackCount()) +
                   " track bars; the rectangle needs four");
  }
}

// The search of --find and --rect auto/all, on INPUT opened afresh.
FindResult SearchText(const Options &options, FilterHost &host) {
  InputFile input = OpenInput(options.input);
  const int margin = options.margin.value_or(kDefaultFindMargin);
  if (input.png) {
    const PngPicture picture = ReadPng(input.file.get(), input.path, input.signatureBytesRead);
    input.file.reset();
    const bool tolerant = UseLossyStage(options, input.path, nullptr);
    return FindTextInPicture(
        host, picture.image,
        tolerant ? std::optional<int>(options.tolerance.value_or(kDefaultTolerance)) : std::nullopt,
        margin);
  }
  input.file.reset();
  // One decoding thread: a search decodes a frame or two after each seek, and
  // frame threads would decode as many frames ahead as there are threads.
  VideoReaderOptions readerOptions;
  readerOptions.decoderThreads = 1;
  VideoReader reader(options.input, readerOptions);
  const VideoInfo &info = reader.info();
  const bool tolerant = UseLossyStage(options, options.input, &info);
  // --rect auto with --from or --to looks in that part only, which is all it erases.
  int64_t firstFrame = 0, endFrame = 0;
  if (info.frameRate.num > 0) {
    const AVRational frameTime = av_inv_q(info.frameRate);
    if (options.from) firstFrame = av_rescale_q(*options.from, AV_TIME_BASE_Q, frameTime);
    if (options.to)
      endFrame = std::max<int64_t>(1, av_rescale_q(*options.to, AV_TIME_BASE_Q, frameTime));
  }
  return FindTextInVideo(
      host, reader,
      tolerant ? std::optional<int>(options.tolerance.value_or(kDefaultTolerance)) : std::nullopt,
      margin, firstFrame, endFrame);
}

std::string Percent(int64_t part, int64_t whole) {
  char text[16];
  std::snprintf(text, sizeof text, "%.1f %%",
                whole > 0 ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0);
  return text;
}

// What a search saw, on stderr; throws with kExitNoText when it found nothing.
void ReportSearch(const FindResult &result, const Options &options) {
  const MarkCounts &counts = result.counts;
  const std::string looked = std::to_string(counts.framesLooked) +
                             (counts.framesLooked == 1 ? " frame" : " frames") + " looked at, " +
                             std::to_string(counts.framesWithText) + " with text";
  if (result.areas.empty()) {
    throw CliError("no text found (" + looked + ")", kExitNoText);
  }
  if (options.quiet) return;
  std::fprintf(stderr, "pelloran: %s; %zu %s of text:\n", looked.c_str(), result.areas.size(),
               result.areas.size() == 1 ? "area" : "areas");
  for (const TextArea &area : result.areas) {
    std::fprintf(stderr, "pelloran:   %s  %s of the text pixels\n", area.rect.text().c_str(),
                 Percent(area.textPixels, result.textPixels).c_str());
  }
}

int Find(const Options &options) {
  std::optional<OutputFile> picture;
  if (!options.output.empty()) {
    struct stat status;
    if (::stat(options.input.c_str(), &status) != 0) {
      throw CliError(options.input + ": " + ErrnoText(errno));
    }
    picture.emplace(options.output, status, options.overwrite);
    if (LowerExtension(options.output) != ".png" && !picture->inPlace()) {
      throw CliError(options.output + ": the picture of what --find saw is a .png", kExitUsage);
    }
  }
  FilterHost host(ModulePath(options));
  CheckRectangleTracks(host);
  const FindResult result = SearchText(options, host);
  ReportSearch(result, options);
  for (const TextArea &area : result.areas) std::printf("%s\n", area.rect.text().c_str());
  std::fflush(stdout);
  if (picture) WritePngOutput(*picture, FoundTextPicture(result), PngMetadata{});
  return kExitOk;
}

int Erase(const Options &givenOptions, Clock::time_point started) {
  Options options = givenOptions;
  InputFile input = OpenInput(options.input);
  OutputFile output(options.output, input.status, options.overwrite);
  const OutputFormat format = ChooseOutputFormat(output, input.png);
  if (input.png && format != OutputFormat::kPng) {
    throw CliError(options.output + ": a PNG INPUT gives a PNG OUTPUT", kExitUsage);
  }
  const char *picker = options.frame ? "--frame" : options.time ? "--time" : nullptr;
  if (picker != nullptr && format != OutputFormat::kPng) {
    throw CliError(std::string(picker) + " picks the one frame written to a PNG OUTPUT",
                   kExitUsage);
  }
  if ((options.from || options.to) && format == OutputFormat::kPng) {
    throw CliError(std::string(options.from ? "--from" : "--to") +
                       " chooses a part of a video OUTPUT; for a PNG use --frame or --time",
                   kExitUsage);
  }
  if (input.png &&
      ((options.frame && *options.frame != 0) || (options.time && *options.time != 0))) {
    throw CliError(std::string(picker) + ": INPUT is a single picture, frame 0", kExitUsage);
  }
  if (options.crf && format != OutputFormat::kMp4 && format != OutputFormat::kMatroska) {
    throw CliError("--crf writes H.264 into a .mp4 or .mkv OUTPUT", kExitUsage);
  }
  if (!options.preset.empty() && format != OutputFormat::kMp4 &&
      format != OutputFormat::kMatroska) {
    throw CliError("--preset sets the speed of H.264 in a .mp4 or .mkv OUTPUT", kExitUsage);
  }
  if (options.noSubtitles && format == OutputFormat::kPng) {
    throw CliError("--no-subtitles applies to a video OUTPUT", kExitUsage);
  }

  FilterHost host(ModulePath(options));
  CheckRectangleTracks(host);
  std::vector<PictureRect> areas;
  if (options.rectSource != RectSource::kGiven) {
    Options searchOptions = options;
    searchOptions.quiet = true;  // the erasing run announces the lossy stage itself
    const FindResult found = SearchText(searchOptions, host);
    ReportSearch(found, searchOptions);
    const PictureRect &largest = found.areas.front().rect;
    options.rect = std::array<int, 4>{largest.x, largest.y, largest.w, largest.h};
    if (options.rectSource == RectSource::kAll) {
      std::string texts;
      for (const TextArea &area : found.areas) {
        areas.push_back(area.rect);
        if (!texts.empty()) texts += ' ';
        texts += area.rect.text();
      }
      if (!options.quiet) std::fprintf(stderr, "pelloran: --rect all: %s\n", texts.c_str());
    } else if (!options.quiet) {
      std::fprintf(stderr, "pelloran: --rect auto: %s (the one with most text of %zu %s)\n",
                   largest.text().c_str(), found.areas.size(),
                   found.areas.size() == 1 ? "area" : "areas");
    }
  }
  if (options.preview && host.checkCount() < 1) {
    throw CliError("the module has no check box to show the rectangle with");
  }

  EraseTotals totals;
  if (input.png) {
    totals = ErasePicture(input, output, host, options, areas);
  } else {
    input.file.reset();
    VideoReader reader(options.input);
    if (format == OutputFormat::kPng) {
      totals = EraseVideoFrame(reader, output, host, options, areas);
    } else {
      totals = EraseVideoIntoVideo(reader, output, ContainerOf(format), host, options, areas);
    }
  }
  Report(totals, options, output, std::chrono::duration<double>(Clock::now() - started).count());
  return kExitOk;
}

}  // namespace

int RunCommand(const std::vector<std::string> &arguments) {
  try {
    const Options options = ParseOptions(arguments);
    if (options.help) {
      std::fputs(UsageText(), stdout);
      return kExitOk;
    }
    const Clock::time_point started = Clock::now();
    InstallInterruptHandlers();
    if (options.version) {
      FilterHost host(options.modulePath.empty() ? FindModule() : options.modulePath);
      std::printf("pelloran %s (module %s: %s)\n", PELLORAN_VERSION, host.path().c_str(),
                  host.information().c_str());
      return kExitOk;
    }
    if (options.find) return Find(options);
    return Erase(options, started);
  } catch (const CliError &error) {
    std::fprintf(stderr, "pelloran: %s\n", error.what());
    return error.exitCode();
  } catch (const std::bad_alloc &) {
    std::fprintf(stderr, "pelloran: out of memory\n");
    return kExitFailure;
  } catch (const std::exception &error) {
    std::fprintf(stderr, "pelloran: %s\n", error.what());
    return kExitFailure;
  }
}

}  // namespace pelloran
