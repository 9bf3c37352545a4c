#include "cli/app.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "cli/cli_error.h"
#include "cli/host/filter_host.h"
#include "cli/host/frame_processor.h"
#include "cli/interrupt.h"
#include "cli/media/output_file.h"
#include "cli/media/png_io.h"
#include "cli/media/video_reader.h"
#include "cli/media/video_writer.h"
#include "cli/options.h"
#include "cli/pipeline/progress.h"
#include "cli/pipeline/video_pipeline.h"
#include "cli/restore/lossy_stage.h"

#ifndef PELLORAN_VERSION
#define PELLORAN_VERSION "unknown"
#endif

namespace pelloran {

namespace {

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

const char *ExtensionOf(OutputFormat format) {
  switch (format) {
    case OutputFormat::kPng:
      return ".png";
    case OutputFormat::kAvi:
      return ".avi";
    case OutputFormat::kMp4:
      return ".mp4";
    default:
      return ".mkv";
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
bool UseLossyStage(const Options &options, const std::string &path, const VideoInfo *info) {
  const bool inexact = info != nullptr && (info->lossy || info->chromaSubsampled);
  const std::string reasons = info != nullptr ? InputQualityReasons(*info) : "";
  const bool use = !options.exact && !options.preview &&
                   (options.tolerant || options.tolerance.has_value() || inexact);
  if (use && !options.quiet) {
    const std::string what = reasons.empty() ? "" : " is " + reasons;
    std::fprintf(stderr,
                 "pelloran: %s%s: tolerant detection (--tolerance %d; --exact for the module "
                 "alone)\n",
                 path.c_str(), what.c_str(), options.tolerance.value_or(kDefaultTolerance));
  } else if (!use && !reasons.empty()) {
    Warn(path + " is " + reasons + ": its text colours are not exact, so little text may be found");
  }
  return use;
}

// Runs the module on one picture, through the lossy stage when there is one.
void EraseOnePicture(FrameProcessor &processor, const LossyStage *lossyStage, RgbImage &image,
                     int frameIndex, int frameCount) {
  if (lossyStage == nullptr) {
    processor.Process(image, frameIndex, frameCount);
    return;
  }
  std::vector<PIXEL_YC> edit(static_cast<size_t>(processor.geometry().capacity()));
  ImageToYc(image, processor.geometry(), edit.data());
  lossyStage->Prepare(edit.data());
  processor.Filter(edit.data(), frameIndex, frameCount);
  MarkMap marks;
  lossyStage->TakeMarks(processor.marks(), marks);
  lossyStage->Finish(image, marks);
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

void ErasePicture(InputFile &input, OutputFile &output, FilterHost &host, const Options &options) {
  PngPicture picture = ReadPng(input.file.get(), input.path, input.signatureBytesRead);
  input.file.reset();
  FrameProcessor processor(host, picture.image.width, picture.image.height);
  processor.PlaceRectangle(options.rect, options.preview);
  const std::optional<LossyStage> lossyStage =
      MakeLossyStage(UseLossyStage(options, input.path, nullptr), processor, options);
  EraseOnePicture(processor, lossyStage ? &*lossyStage : nullptr, picture.image, 0, 1);
  WritePngOutput(output, picture.image, picture.metadata);
}

void EraseVideoFrame(VideoReader &reader, OutputFile &output, FilterHost &host,
                     const Options &options) {
  const VideoInfo &info = reader.info();
  const int wanted = options.frame.value_or(0);
  FrameProcessor processor(host, info.width, info.height);
  processor.PlaceRectangle(options.rect, options.preview);
  const std::optional<LossyStage> lossyStage =
      MakeLossyStage(UseLossyStage(options, options.input, &info), processor, options);
  ProgressBar progress(!options.quiet && wanted > 0 && ::isatty(STDERR_FILENO), wanted + 1, true);
  for (;;) {
    const VideoReader::Item item = reader.Next();
    if (item == VideoReader::Item::kEnd) break;
    if (item != VideoReader::Item::kFrame) continue;
    progress.Update(reader.framesDecoded());
    if (reader.framesDecoded() - 1 < wanted) continue;
    progress.Finish();
    EraseOnePicture(processor, lossyStage ? &*lossyStage : nullptr, reader.frame(), wanted,
                    static_cast<int>(info.frameCount));
    WritePngOutput(output, reader.frame(), PngMetadata{});
    return;
  }
  throw CliError(options.input + ": --frame " + std::to_string(wanted) +
                 " is past its last frame (" + std::to_string(reader.framesDecoded()) + " frames)");
}

void EraseVideo(VideoReader &reader, OutputFile &output, OutputFormat format, FilterHost &host,
                const Options &options) {
  const VideoInfo &info = reader.info();
  FrameProcessor processor(host, info.width, info.height);
  processor.PlaceRectangle(options.rect, options.preview);
  const std::optional<LossyStage> lossyStage =
      MakeLossyStage(UseLossyStage(options, options.input, &info), processor, options);

  VideoOutputFormat outputFormat;
  outputFormat.width = info.width;
  outputFormat.height = info.height;
  outputFormat.alpha = info.alpha;
  outputFormat.timeBase = info.timeBase;
  outputFormat.frameRate = info.frameRate;
  outputFormat.sampleAspectRatio = info.sampleAspectRatio;
  outputFormat.colorPrimaries = info.colorPrimaries;
  outputFormat.colorTransfer = info.colorTransfer;
  if (options.crf) {
    outputFormat.h264 =
        H264Quality{*options.crf, options.preset.empty() ? "medium" : options.preset};
  }
  outputFormat.sourceYuv = info.yuv;
  outputFormat.yuvMatrix = info.yuvMatrix;
  outputFormat.yuvRange = info.yuvRange;

  output.Open();
  VideoWriter writer(ContainerOf(format), output.fd(), output.seekable(), outputFormat,
                     output.path());
  const AVFormatContext &source = *reader.format();
  writer.KeepVideoProperties(*source.streams[reader.videoStreamIndex()]);
  int ignored = 0;
  for (unsigned index = 0; index < source.nb_streams; ++index) {
    const AVStream &stream = *source.streams[index];
    if (static_cast<int>(index) == reader.videoStreamIndex()) continue;
    const AVMediaType type = stream.codecpar->codec_type;
    if (type == AVMEDIA_TYPE_SUBTITLE && options.noSubtitles) continue;
    const bool attachmentKept =
        type == AVMEDIA_TYPE_ATTACHMENT && format == OutputFormat::kMatroska;
    if (type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_SUBTITLE || attachmentKept) {
      writer.AddCopiedStream(stream);
    } else {
      ++ignored;
    }
  }
  if (ignored > 0) {
    Warn("leaving out " + std::to_string(ignored) +
         " stream(s) of INPUT that are neither its video, audio nor subtitles");
  }
  writer.CopyGlobalMetadata(source);
  writer.Begin();
  if (!writer.leftOut().empty()) {
    std::string items;
    for (const std::string &item : writer.leftOut()) items += (items.empty() ? "" : ", ") + item;
    Warn(output.path() + ": " + ExtensionOf(format) + " cannot hold " + items + "; left out");
  }

  ProgressBar progress(!options.quiet && ::isatty(STDERR_FILENO), info.frameCount,
                       info.frameCountExact);
  EraseAllFrames(reader, processor, writer, progress, lossyStage ? &*lossyStage : nullptr);
  writer.Finish();
  progress.Finish();
  ThrowIfInterrupted();
  output.Commit();
}

int Erase(const Options &options) {
  InputFile input = OpenInput(options.input);
  OutputFile output(options.output, input.status, options.overwrite);
  const OutputFormat format = ChooseOutputFormat(output, input.png);
  if (input.png && format != OutputFormat::kPng) {
    throw CliError(options.output + ": a PNG INPUT gives a PNG OUTPUT", kExitUsage);
  }
  if (options.frame && format != OutputFormat::kPng) {
    throw CliError("--frame picks the one frame written to a PNG OUTPUT", kExitUsage);
  }
  if (options.frame && input.png && *options.frame != 0) {
    throw CliError("--frame: INPUT is a single picture, frame 0", kExitUsage);
  }
  if (options.crf && format != OutputFormat::kMp4 && format != OutputFormat::kMatroska) {
    throw CliError("--crf writes H.264 into a .mp4 or .mkv OUTPUT", kExitUsage);
  }
  if (options.noSubtitles && format == OutputFormat::kPng) {
    throw CliError("--no-subtitles applies to a video OUTPUT", kExitUsage);
  }

  FilterHost host(options.modulePath.empty() ? FindModule() : options.modulePath);
  if (options.rect && host.trackCount() < 4) {
    throw CliError("the module has " + std::to_string(host.trackCount()) +
                   " track bars; --rect needs four");
  }
  if (options.preview && host.checkCount() < 1) {
    throw CliError("the module has no check box to show the rectangle with");
  }

  if (input.png) {
    ErasePicture(input, output, host, options);
    return kExitOk;
  }
  input.file.reset();
  VideoReader reader(options.input);
  if (format == OutputFormat::kPng) {
    EraseVideoFrame(reader, output, host, options);
  } else {
    EraseVideo(reader, output, format, host, options);
  }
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
    InstallInterruptHandlers();
    if (options.version) {
      FilterHost host(options.modulePath.empty() ? FindModule() : options.modulePath);
      std::printf("pelloran %s (module %s: %s)\n", PELLORAN_VERSION, host.path().c_str(),
                  host.information().c_str());
      return kExitOk;
    }
    return Erase(options);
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
