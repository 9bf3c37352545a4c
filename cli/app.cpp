/*
 * Runs the command line. RunCommand parses the options, then prints help or the version, runs a
 * --find search, or erases text from INPUT into OUTPUT, turning each CliError into its message and
 * exit code. Erase opens INPUT once and takes the output format from OUTPUT's extension. It
 * refuses option combinations that do not fit that format, then loads the module. Unless a
 * rectangle was given, it first searches for text to choose one area or all of them. A PNG INPUT
 * is erased as one picture, a video into one picture or into a video, and the run ends with a
 * summary line.
 */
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
#include <optional>

#include "cli/cli_error.h"
#include "cli/find/text_finder.h"
#include "cli/host/filter_host.h"
#include "cli/host/frame_processor.h"
#include "cli/host/picture_rect.h"
#include "cli/interrupt.h"
#include "cli/jobs/erase_frame.h"
#include "cli/jobs/erase_video.h"
#include "cli/jobs/job_support.h"
#include "cli/media/jpeg_io.h"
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

enum class OutputFormat { kPng, kJpeg, kMatroska, kAvi, kMp4 };

bool IsPicture(OutputFormat format) {
  return format == OutputFormat::kPng || format == OutputFormat::kJpeg;
}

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
  // How many bytes OpenInput already read for the signature; ReadPng is given this count, since
  // fread has taken those bytes from the stream.
  size_t signatureBytesRead = 0;
};

// stat runs first so a directory is refused before fopen. fstat then takes the status of the file
// actually opened, which Erase hands to OutputFile.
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
  // A PNG may come from a pipe or device, but a video INPUT must be a regular file.
  if (!input.png && !S_ISREG(input.status.st_mode)) {
    throw CliError(path + ": not a PNG image, and a video INPUT must be a regular file");
  }
  return input;
}

// Returns the last extension, dot included and lowercased, or an empty string. 'Clip.MKV' gives
// '.mkv', while 'dir.v2/clip' gives '' because its last dot comes before the last slash.
std::string LowerExtension(const std::string &path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string extension = path.substr(dot);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension;
}

// Known extensions are checked before inPlace, so an extension decides whenever it matches; JPEG
// names are left to HasJpegExtension.
OutputFormat ChooseOutputFormat(const OutputFile &output, bool pngInput) {
  const std::string extension = LowerExtension(output.path());
  if (extension == ".png") return OutputFormat::kPng;
  if (HasJpegExtension(output.path())) return OutputFormat::kJpeg;
  if (extension == ".mkv") return OutputFormat::kMatroska;
  if (extension == ".avi") return OutputFormat::kAvi;
  if (extension == ".mp4") return OutputFormat::kMp4;
  // A device or pipe has no extension to go by; it gets what INPUT is.
  if (output.inPlace()) return pngInput ? OutputFormat::kPng : OutputFormat::kMatroska;
  throw CliError(output.path() + ": unknown output extension '" + extension +
                     "' (use .png, .jpg, .mkv, .avi or .mp4)",
                 kExitUsage);
}

// Only AVI and MP4 differ from the default. The one caller passes video formats only, so the
// picture formats never reach the default.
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

EraseTotals ErasePicture(InputFile &input, OutputFile &output, FilterHost &host,
                         const Options &options, const std::vector<PictureRect> &areas) {
  // ReadPng continues after the signature bytes OpenInput consumed, and the file is closed as soon
  // as the picture is in memory.
  PngPicture picture = ReadPng(input.file.get(), input.path, input.signatureBytesRead);
  input.file.reset();
  const int w = picture.image.width, h = picture.image.height;
  FrameProcessor processor(host, w, h);
  PlaceRectangles(processor, options, host, w, h, areas);
  const std::optional<LossyStage> lossyStage =
      MakeLossyStage(UseLossyStage(options, input.path, nullptr), processor, options);
  EraseTotals totals;
  // The picture is erased as frame 0 of 1, with the lossy stage only when UseLossyStage chooses
  // it.
  totals.AddFrame(
      EraseOnePicture(processor, lossyStage ? &*lossyStage : nullptr, picture.image, 0, 1));
  WritePngOutput(output, picture.image, picture.metadata);
  return totals;
}

EraseTotals EraseVideoIntoVideo(VideoReader &reader, OutputFile &output, VideoContainer container,
                                FilterHost &host, const Options &options,
                                const std::vector<PictureRect> &areas) {
  const VideoInfo &info = reader.info();
  // When a search found more than one area, each is erased. Otherwise one rectangle comes from
  // ChooseRectangle at the display size.
  const std::vector<PictureRect> rects =
      areas.size() > 1 ? areas
                       : std::vector<PictureRect>{ChooseRectangle(
                             options, host, info.displayWidth(), info.displayHeight())};
  const VideoOutputChoice choice = ChooseVideoOutput(options, reader, container);
  if (choice.yuvFrames) reader.KeepYuvFrames();
  std::string writing;
  // writing describes the chosen output for UseLossyStage. It carries the lossless hint when the
  // choice was the default, stays plain for YUV frames, and carries the reason when lossless was
  // chosen for one. It is empty otherwise.
  if (choice.chosenByDefault) {
    writing = choice.Describe(container, info.alpha) + " (--lossless for a lossless file)";
  } else if (choice.yuvFrames) {
    writing = choice.Describe(container, info.alpha);
  } else if (!choice.losslessBecause.empty()) {
    writing = choice.Describe(container, info.alpha) + " (" + choice.losslessBecause + ")";
  }
  // The window the temporal stage looks across, should the lossy stage run.
  std::string acrossFrames;
  if (TemporalWindow(options, info, true) > 0) {
    char seconds[32];
    // %g prints the window without trailing zeros, so two seconds show as 2, not 2.000000.
    std::snprintf(seconds, sizeof seconds, "%g",
                  options.windowSeconds.value_or(kDefaultWindowSeconds));
    acrossFrames = std::string("; each frame filled from the frames ") + seconds +
                   " s around it (--per-frame for each alone)";
  }
  const bool lossy = UseLossyStage(options, options.input, &info, writing, acrossFrames);
  // A tolerance is passed only when the lossy stage runs, nullopt otherwise.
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
    // The size is shown only when OUTPUT is not written in place and stat can read the path.
    if (!output.inPlace() && ::stat(output.path().c_str(), &status) == 0) bytes = status.st_size;
    std::fprintf(stderr, "pelloran: %s\n",
                 SummaryLine(totals, seconds, output.path(), bytes).c_str());
  }
  // frames > 0 keeps a run that erased no frames from giving this warning.
  if (totals.frames > 0 && totals.framesWithText == 0 && !options.preview) {
    Warn(
        "no text found in any frame: the rectangle may miss the text (see it with --preview), "
        "or the text's colours are too far from exact (see --tolerance)");
  }
}

std::string ModulePath(const Options &options) {
  return options.modulePath.empty() ? FindModule() : options.modulePath;
}

void CheckRectangleTracks(const FilterHost &host) {
  // The rectangle fills four track bars with x, y, w and h, so a module with fewer is refused
  // before any frame is read.
  if (host.trackCount() < 4) {
    throw CliError("the module has " + std::to_string(host.trackCount()) +
                   " track bars; the rectangle needs four");
  }
}

// The search of --find and --rect auto/all, on INPUT opened afresh; with
// `showProgress`, a video's search draws a bar on a terminal.
FindResult SearchText(const Options &options, FilterHost &host, bool showProgress) {
  // INPUT is opened afresh, so the search reads it from the start, independent of any other open
  // of the same path.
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
  // The file is closed because VideoReader opens the path itself.
  input.file.reset();
  // One decoding thread: a search decodes a frame or two after each seek, and
  // frame threads would decode as many frames ahead as there are threads.
  VideoReaderOptions readerOptions;
  readerOptions.decoderThreads = 1;
  readerOptions.passOverDamage = true;
  VideoReader reader(options.input, readerOptions);
  const VideoInfo &info = reader.info();
  const bool tolerant = UseLossyStage(options, options.input, &info);
  // Refuses a part past the end.
  ChoosePart(options.from, options.to, info,
             options.from ? "--from " + TimeText(*options.from) : "");
  // With --from or --to the search looks in that part only, which is all --rect auto erases.
  int64_t firstFrame = 0, endFrame = 0;
  // Times are in microseconds (AV_TIME_BASE_Q) and become frame numbers at the frame rate: at 30
  // fps, --from 2 s is 2,000,000 and gives frame 60. endFrame is at least 1 whenever --to is
  // given. Without a frame rate, or without these options, both values stay 0.
  if (info.frameRate.num > 0) {
    const AVRational frameTime = av_inv_q(info.frameRate);
    if (options.from) firstFrame = av_rescale_q(*options.from, AV_TIME_BASE_Q, frameTime);
    if (options.to)
      endFrame = std::max<int64_t>(1, av_rescale_q(*options.to, AV_TIME_BASE_Q, frameTime));
  }
  // Made when the search starts looking and knows how many frames it will.
  std::optional<ProgressBar> bar;
  const bool drawn = showProgress && ::isatty(STDERR_FILENO);
  FindResult result = FindTextInVideo(
      host, reader,
      tolerant ? std::optional<int>(options.tolerance.value_or(kDefaultTolerance)) : std::nullopt,
      margin, firstFrame, endFrame, [&](int64_t looked, int64_t wanted) {
        // The bar is made on the first report, once wanted is known; a search that never reports
        // draws no bar and skips Finish.
        if (!bar) bar.emplace(drawn, wanted, true, "looking for text ");
        bar->Update(looked);
      });
  if (bar) bar->Finish();
  return result;
}

std::string Percent(int64_t part, int64_t whole) {
  char text[16];
  // A whole of zero gives '0.0 %' instead of a division by zero; 250 of 1000 gives '25.0 %'.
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
  // This throw comes before the quiet check, so even a quiet search fails with kExitNoText when
  // nothing is found.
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
    // INPUT's status is taken for OutputFile as Erase does. OUTPUT is checked before the module
    // loads or the search runs, so a bad path fails at once.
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
  const FindResult result = SearchText(options, host, !options.quiet);
  ReportSearch(result, options);
  // Areas go to stdout one per line and are flushed before the picture is written, while the
  // report goes to stderr.
  for (const TextArea &area : result.areas) std::printf("%s\n", area.rect.text().c_str());
  std::fflush(stdout);
  if (picture) WritePngOutput(*picture, FoundTextPicture(result), PngMetadata{});
  return kExitOk;
}

int Erase(const Options &givenOptions, Clock::time_point started) {
  // A copy, because a search replaces options.rect with the front area it found.
  Options options = givenOptions;
  InputFile input = OpenInput(options.input);
  OutputFile output(options.output, input.status, options.overwrite);
  const OutputFormat format = ChooseOutputFormat(output, input.png);
  // Every option that does not fit the chosen format is refused here, before the module is loaded
  // or any frame is decoded.
  if (input.png && !IsPicture(format)) {
    throw CliError(options.output + ": a PNG INPUT gives a PNG or JPEG OUTPUT", kExitUsage);
  }
  const char *picker = options.frame ? "--frame" : options.time ? "--time" : nullptr;
  if (picker != nullptr && !IsPicture(format)) {
    throw CliError(std::string(picker) + " picks the one frame written to a PNG OUTPUT",
                   kExitUsage);
  }
  if ((options.from || options.to) && IsPicture(format)) {
    throw CliError(std::string(options.from ? "--from" : "--to") +
                       " chooses a part of a video OUTPUT; for a PNG use --frame or --time",
                   kExitUsage);
  }
  // A PNG has only frame 0, so --frame 0 and --time 0 pass and any other value is refused.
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
  if (options.noSubtitles && IsPicture(format)) {
    throw CliError("--no-subtitles applies to a video OUTPUT", kExitUsage);
  }

  FilterHost host(ModulePath(options));
  CheckRectangleTracks(host);
  std::vector<PictureRect> areas;
  if (options.rectSource != RectSource::kGiven) {
    Options searchOptions = options;
    searchOptions.quiet = true;     // the erasing run announces the lossy stage itself
    searchOptions.preview = false;  // the search finds what an erasing run would
    const FindResult found = SearchText(searchOptions, host, !options.quiet);
    ReportSearch(found, searchOptions);
    // found.areas is never empty here, since ReportSearch throws on an empty result.
    const PictureRect &largest = found.areas.front().rect;
    options.rect = std::array<int, 4>{largest.x, largest.y, largest.w, largest.h};
    // Only --rect all fills areas; with auto it stays empty and options.rect alone carries the
    // rectangle.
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
  // Memory the search used is released before erasing starts.
  if (options.rectSource != RectSource::kGiven) ReleaseSearchMemory();
  if (options.preview && host.checkCount() < 1) {
    throw CliError("the module has no check box to show the rectangle with");
  }

  EraseTotals totals;
  if (input.png) {
    totals = ErasePicture(input, output, host, options, areas);
  } else {
    input.file.reset();
    // A cut or damaged recording still gives the frames that decode.
    VideoReaderOptions readerOptions;
    // Damage is passed over only when writing a video; picking one frame for a picture reads
    // without it.
    readerOptions.passOverDamage = !IsPicture(format);
    VideoReader reader(options.input, readerOptions);
    if (IsPicture(format)) {
      totals = EraseVideoFrame(reader, output, host, options, areas);
    } else {
      totals = EraseVideoIntoVideo(reader, output, ContainerOf(format), host, options, areas);
    }
  }
  // Seconds count from RunCommand's start, so a search run before erasing is included.
  Report(totals, options, output, std::chrono::duration<double>(Clock::now() - started).count());
  return kExitOk;
}

}  // namespace

int RunCommand(const std::vector<std::string> &arguments) {
  try {
    const Options options = ParseOptions(arguments);
    // Help is printed before the interrupt handlers are installed or the module is loaded.
    if (options.help) {
      std::fputs(UsageText(), stdout);
      return kExitOk;
    }
    const Clock::time_point started = Clock::now();
    InstallInterruptHandlers();
    if (options.version) {
      // --version loads the module so it can print the module's path and information.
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
