// The command's video reader on arbitrary bytes: open, probe, and read every
// frame and packet, as a run does, once stopping at damage and once passing
// over it. Every input must end in frames and kEnd or in a CliError; a crash,
// a leak, a hang or any other exception is a finding.
// The reader takes a path, so each input is written to a memory file and read
// through its /proc/self/fd name; nothing is left behind however the run ends.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/cli_error.h"
#include "cli/media/video_reader.h"

namespace {

// Small frames and few of them keep one input well within libFuzzer's time
// and memory limits; larger declared sizes still reach the size check.
constexpr int64_t kMaxFramePixels = 512 * 512;
constexpr int kMaxItemsPerInput = 256;

int inputFd = -1;
std::string inputPath;

void StoreInput(const uint8_t *bytes, size_t size) {
  size_t done = 0;
  bool stored = ::ftruncate(inputFd, 0) == 0;
  while (stored && done < size) {
    const ssize_t written = ::pwrite(inputFd, bytes + done, size - done, static_cast<off_t>(done));
    stored = written > 0;
    if (stored) done += static_cast<size_t>(written);
  }
  if (!stored) {
    std::perror("fuzz_video_reader: storing the input");
    std::abort();
  }
}

// `passOverDamage`: as an erasing run and a search read, going on past damage.
void ReadAll(bool passOverDamage) {
  pelloran::VideoReaderOptions options;
  options.maxFramePixels = kMaxFramePixels;
  options.decoderThreads = 1;
  options.passOverDamage = passOverDamage;
  pelloran::VideoReader reader(inputPath, options);
  for (int item = 0; item < kMaxItemsPerInput; ++item) {
    if (reader.Next() == pelloran::VideoReader::Item::kEnd) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  inputFd = ::memfd_create("fuzz_video_reader", MFD_CLOEXEC);
  if (inputFd < 0) {
    std::perror("fuzz_video_reader: memfd_create");
    std::abort();
  }
  inputPath = "/proc/self/fd/" + std::to_string(inputFd);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
  StoreInput(bytes, size);
  for (const bool passOverDamage : {false, true}) {
    try {
      ReadAll(passOverDamage);
    } catch (const pelloran::CliError &) {
      // A refused or damaged file is an expected outcome.
    }
  }
  return 0;
}
