// Ctrl-C, SIGTERM or a hang-up in the middle of a video: the run stops with 128 + the
// signal's number, one line on stderr, the temporary file is gone and the
// input is untouched.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "cli/tests/cli_test_support.h"
#include "gtest/gtest.h"

namespace pelloran::cli_test {
namespace {

constexpr int kLongClipFrames = 400;

// Long enough that the run is still going when the temporary file appears.
void WriteLongClip(const std::string &path) {
  std::vector<RgbImage> frames;
  for (int frame = 0; frame < kLongClipFrames; ++frame)
    frames.push_back(TextPicture(320, 240, 3, frame % 8));
  WriteTestClip(path, VideoContainer::kMatroska, frames, AVRational{25, 1}, {true, false});
}

bool HasTemporaryFile(const TempDir &dir) {
  for (const std::string &name : dir.Listing()) {
    if (name.find(".pelloran-") != std::string::npos) return true;
  }
  return false;
}

TEST(Interrupt, SignalDuringAVideoLeavesNothing) {
  TempDir source;
  WriteLongClip(source.File("long.mkv"));
  const std::map<std::string, std::string> input = DirectoryContents(source);
  const struct {
    int signal;
    const char *name;
  } signals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
  for (const auto &[signal, name] : signals) {
    SCOPED_TRACE(name);
    TempDir dir;
    RunningPelloran running({"--rect", "2,2,100,40", source.File("long.mkv"), dir.File("out.mkv")});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!HasTemporaryFile(dir) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(HasTemporaryFile(dir)) << "the run never started writing";
    ::kill(running.pid(), signal);
    const RunResult run = running.Finish();
    EXPECT_EQ(run.exitCode, 128 + signal) << run.err;
    EXPECT_EQ(run.err, std::string("pelloran: interrupted by ") + name + "\n");
    EXPECT_TRUE(dir.Listing().empty());
    EXPECT_EQ(DirectoryContents(source), input);
  }
}

}  // namespace
}  // namespace pelloran::cli_test
