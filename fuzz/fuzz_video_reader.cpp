// The command's video reader on arbitrary bytes: open, probe, and read every
// frame and packet, as a run does. Every input must end in frames and kEnd or
// in a CliError; a crash, a leak, a hang or any other exception is a finding.
// The reader takes a path, so each input is written to one reused file in
// memory-backed storage.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/cli_error.h"
#include "cli/video_reader.h"

namespace {

// Small frames and few of them keep one input well within libFuzzer's time
// and memory limits; larger declared sizes still reach the size check.
constexpr int64_t kMaxFramePixels = 512 * 512;
constexpr int kMaxItemsPerInput = 256;

std::string inputPath;

std::string MakeInputFile() {
  const char *directory = std::getenv("TMPDIR");
  std::string pattern = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm"
                        : directory != nullptr          ? directory
                                                        : "/tmp";
  pattern += "/fuzz_video_reader-XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) {
    std::perror("mkstemp");
    std::abort();
  }
  ::close(fd);
  return pattern;
}

void RemoveInputFile() { ::unlink(inputPath.c_str()); }

void StoreInput(const uint8_t *bytes, size_t size) {
  const int fd = ::open(inputPath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  size_t done = 0;
  while (fd >= 0 && done < size) {
    const ssize_t written = ::write(fd, bytes + done, size - done);
    if (written <= 0) break;
    done += static_cast<size_t>(written);
  }
  if (fd < 0 || done != size || ::close(fd) != 0) {
    std::perror(inputPath.c_str());
    std::abort();
  }
}

void ReadAll() {
  pelloran::VideoReaderOptions options;
  options.maxFramePixels = kMaxFramePixels;
  options.decoderThreads = 1;
  pelloran::VideoReader reader(inputPath, options);
  for (int item = 0; item < kMaxItemsPerInput; ++item) {
    if (reader.Next() == pelloran::VideoReader::Item::kEnd) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  inputPath = MakeInputFile();
  std::atexit(RemoveInputFile);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
  StoreInput(bytes, size);
  try {
    ReadAll();
  } catch (const pelloran::CliError &) {
    // A refused or damaged file is an expected outcome.
  }
  return 0;
}
