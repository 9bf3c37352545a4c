// pelloran_decode_frame INPUT OUTPUT.png [N]: writes frame N (default 0) of
// INPUT as the pelloran command sees it before erasing: the same libpng reader
// for PNG pictures and the same FFmpeg decoding and RGB conversion for
// everything else. Quality measurements compare the command's output with
// these frames, so any difference they show comes from erasing alone.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "cli/cli_error.h"
#include "cli/interrupt.h"
#include "cli/media/output_file.h"
#include "cli/media/png_io.h"
#include "cli/media/video_reader.h"

namespace {

using pelloran::CliError;

constexpr char kUsage[] =
    "Usage: pelloran_decode_frame INPUT OUTPUT.png [N]\n"
    "Writes frame N (counted from 0; default 0) of INPUT, a PNG or anything FFmpeg\n"
    "reads, as an 8-bit PNG converted exactly as the pelloran command converts it\n"
    "(RGB, or RGBA when INPUT has alpha). OUTPUT is replaced when it exists.\n";

struct FileCloser {
  void operator()(FILE *file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// stoi stops at the first character that is not part of the number, so comparing `used` with the
// length rejects text such as "3x". Text that is not a number or is out of range throws; that sets
// used to 0, which fails the same check. value < 0 rejects "-1".
int ParseFrameNumber(const std::string &text) {
  size_t used = 0;
  int value = -1;
  try {
    value = std::stoi(text, &used);
  } catch (const std::exception &) {
    used = 0;
  }
  if (used != text.size() || text.empty() || value < 0) {
    throw CliError("N: expected a frame number 0 or more, got '" + text + "'",
                   pelloran::kExitUsage);
  }
  return value;
}

// A PNG INPUT goes through libpng, as in the command; its single frame is frame 0.
std::optional<pelloran::RgbImage> ReadPngPicture(const std::string &path, int frameNumber) {
  FilePtr file(std::fopen(path.c_str(), "rb"));
  if (!file) throw CliError(path + ": cannot read: " + pelloran::ErrnoText(errno));
  uint8_t signature[pelloran::kPngSignatureSize];
  const size_t got = std::fread(signature, 1, sizeof signature, file.get());
  // When the first bytes are not a PNG signature, this returns nullopt and the caller falls back
  // to FFmpeg. The count actually read goes to both HasPngSignature and ReadPng, so a file shorter
  // than the signature is judged on what it has.
  if (!pelloran::HasPngSignature(signature, got)) return std::nullopt;
  // This check comes after the signature test, so a non-zero N on a PNG is an error rather than a
  // trip down the video path.
  if (frameNumber != 0) throw CliError(path + ": a PNG picture has frame 0 only");
  return pelloran::ReadPng(file.get(), path, got).image;
}

// Decodes frames in order until the wanted one. framesDecoded includes the frame just returned, so
// frame N is the one after which the count is N + 1. Items that are not frames are skipped. If the
// stream ends first, the error reports how many frames there were.
pelloran::RgbImage ReadVideoFrame(const std::string &path, int frameNumber) {
  pelloran::VideoReader reader(path);
  for (;;) {
    const pelloran::VideoReader::Item item = reader.Next();
    if (item == pelloran::VideoReader::Item::kEnd) break;
    if (item != pelloran::VideoReader::Item::kFrame) continue;
    if (reader.framesDecoded() - 1 == frameNumber) return std::move(reader.frame());
  }
  throw CliError(path + ": frame " + std::to_string(frameNumber) + " is past its last frame (" +
                 std::to_string(reader.framesDecoded()) + " frames)");
}

int Run(int argc, char **argv) {
  if (argc == 2 && std::string(argv[1]) == "--help") {
    std::fputs(kUsage, stdout);
    return pelloran::kExitOk;
  }
  if (argc < 3 || argc > 4) throw CliError("expected INPUT OUTPUT.png [N]", pelloran::kExitUsage);
  const std::string input = argv[1];
  const std::string output = argv[2];
  const int frameNumber = argc == 4 ? ParseFrameNumber(argv[3]) : 0;

  // Checks that INPUT exists and is not a directory before OutputFile is built. Its status is
  // handed to OutputFile together with overwrite=true.
  struct stat status;
  if (::stat(input.c_str(), &status) != 0) {
    throw CliError(input + ": " + pelloran::ErrnoText(errno));
  }
  if (S_ISDIR(status.st_mode)) throw CliError(input + ": INPUT is a directory");
  pelloran::OutputFile outputFile(output, status, /*overwrite=*/true);

  std::optional<pelloran::RgbImage> image = ReadPngPicture(input, frameNumber);
  if (!image) image = ReadVideoFrame(input, frameNumber);

  // Open and Commit come only after the frame is in memory. The interrupt check sits between
  // writing and Commit, so an interrupted run stops before committing.
  outputFile.Open();
  pelloran::WritePng(outputFile.stream(), *image, pelloran::PngMetadata{}, output);
  pelloran::ThrowIfInterrupted();
  outputFile.Commit();
  return pelloran::kExitOk;
}

}  // namespace

// Handlers are installed before any work, so ThrowIfInterrupted covers the whole run. A CliError
// exits with its own code; any other exception exits with kExitFailure.
int main(int argc, char **argv) {
  try {
    pelloran::InstallInterruptHandlers();
    return Run(argc, argv);
  } catch (const CliError &error) {
    std::fprintf(stderr, "pelloran_decode_frame: %s\n", error.what());
    return error.exitCode();
  } catch (const std::exception &error) {
    std::fprintf(stderr, "pelloran_decode_frame: %s\n", error.what());
    return pelloran::kExitFailure;
  }
}
