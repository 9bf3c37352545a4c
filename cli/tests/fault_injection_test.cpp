// Faults from outside the command in the middle of a run: the filesystem fills
// up part-way through the output, the input clip ends early. Each run must fail
// with one line, leave its input as it was and leave no file behind, partial or
// temporary.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "cli/cli_error.h"
#include "cli/tests/cli_test_support.h"
#include "gtest/gtest.h"

namespace pelloran::cli_test {
namespace {

constexpr AVRational kFrameRate = {25, 1};

// The bytes of `path` that hold its video packet `index` (in file order), as
// their offset and size.
std::pair<size_t, size_t> VideoPacketBytes(const std::string &path, int index) {
  AVFormatContext *format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return {0, 0};
  const int video = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  AvPacketPtr packet = MakePacket();
  std::pair<size_t, size_t> place{0, 0};
  for (int seen = 0; av_read_frame(format, packet.get()) >= 0; av_packet_unref(packet.get())) {
    if (packet->stream_index != video || seen++ < index) continue;
    place = {static_cast<size_t>(packet->pos), static_cast<size_t>(packet->size)};
    break;
  }
  avformat_close_input(&format);
  return place;
}

// A tmpfs of `kBytes` mounted in a mount namespace of this test process alone
// (CTest runs every test in its own process), so the mount cannot outlive the
// test or show up outside it.
class SmallFilesystem {
 public:
  static constexpr const char *kSize = "size=64k";
  static constexpr size_t kBytes = 64 * 1024;

  explicit SmallFilesystem(const std::string &path) : path_(path) {
    if (::mkdir(path.c_str(), 0755) != 0) {
      failure_ = std::string("mkdir: ") + std::strerror(errno);
    } else if (::unshare(CLONE_NEWNS) != 0) {
      failure_ = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      failure_ = std::string("making mounts private: ") + std::strerror(errno);
    } else if (::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, kSize) != 0) {
      failure_ = std::string("mount -t tmpfs: ") + std::strerror(errno);
    }
  }
  ~SmallFilesystem() {
    if (failure_.empty()) ::umount2(path_.c_str(), MNT_DETACH);
  }
  SmallFilesystem(const SmallFilesystem &) = delete;
  SmallFilesystem &operator=(const SmallFilesystem &) = delete;

  // Empty once mounted; else why not.
  const std::string &failure() const { return failure_; }

 private:
  std::string path_;
  std::string failure_;
};

std::string ClipOf(const TempDir &dir, const std::string &name, VideoContainer container,
                   int frameCount, int w, int h) {
  std::vector<RgbImage> frames;
  for (int frame = 0; frame < frameCount; ++frame) frames.push_back(TextPicture(w, h, 3, frame));
  WriteTestClip(dir.File(name), container, frames, kFrameRate, {true, false});
  return dir.File(name);
}

std::string PictureOf(const TempDir &dir, const std::string &name, int w, int h) {
  WriteTestPng(dir.File(name), TextPicture(w, h, 3, 0), PngKind::kRgb);
  return dir.File(name);
}

TEST(FaultInjection, FilesystemFillsUpPartWay) {
  TempDir dir;
  const std::string full = dir.File("full");
  // Outputs several times the filesystem's size, so the writes fail well after
  // the first one.
  const struct {
    const char *name;
    std::string input;
    const char *output;
  } cases[] = {
      {"video", ClipOf(dir, "in.mkv", VideoContainer::kMatroska, 24, 160, 120), "out.mkv"},
      {"picture", PictureOf(dir, "in.png", 400, 300), "out.png"},
  };
  SmallFilesystem filesystem(full);
  if (!filesystem.failure().empty()) {
    GTEST_SKIP() << "cannot mount a small tmpfs (" << filesystem.failure()
                 << "); run as root to fill a filesystem part-way";
  }
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(ReadFileBytes(c.input).size(), SmallFilesystem::kBytes);
    const std::map<std::string, std::string> before = DirectoryContents(dir);

    const RunResult run = RunPelloran({"--rect", "2,2,100,40", c.input, full + "/" + c.output});
    ExpectOneLineError(run, 1, "write failed: No space left on device");
    EXPECT_EQ(DirectoryContents(dir), before);
  }
}

// A recording cut short (a crash, a full disk) or with damaged packets gives
// every frame that decodes, with the other streams to that point, one warning
// line that says where the damage is, and exit status 0.
TEST(FaultInjection, DamagedClipGivesTheFramesThatDecode) {
  constexpr int kFrames = 30;
  const struct {
    const char *name;
    VideoContainer container;
    const char *extension;
    bool cut;  // else bytes in the middle are flipped
    bool audio;
    // H.264, each frame filled from the frames around it as well, and so
    // decoded a second time to be written; damaged in a frame's own data.
    bool lossy = false;
  } cases[] = {
      {"mkv cut short", VideoContainer::kMatroska, ".mkv", true, false},
      {"mkv with audio cut short", VideoContainer::kMatroska, ".mkv", true, true},
      {"avi cut short", VideoContainer::kAvi, ".avi", true, false},
      {"mkv damaged in the middle", VideoContainer::kMatroska, ".mkv", false, false},
      {"H.264 mkv damaged in the middle", VideoContainer::kMatroska, ".mkv", false, false, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string input = dir.File(std::string("in") + c.extension);
    std::vector<RgbImage> frames;
    // H.264 frames large enough to be more than a few bytes each.
    const int w = c.lossy ? 320 : 64, h = c.lossy ? 240 : 48;
    for (int frame = 0; frame < kFrames; ++frame) frames.push_back(TextPicture(w, h, 3, frame));
    if (c.lossy) {
      WriteH264Clip(input, c.container, frames, AVRational{25, 1}, YuvColours{},
                    ClipStreams{c.audio, false});
    } else {
      WriteTestClip(input, c.container, frames, AVRational{25, 1}, ClipStreams{c.audio, false});
    }
    std::string bytes = ReadFileBytes(input);
    if (c.lossy) {
      // Where the decoder meets it: elsewhere in so small a file the
      // container or the probing of its streams may take it.
      const auto [at, size] = VideoPacketBytes(input, kFrames / 2);
      ASSERT_GT(size, 64u);
      for (size_t flipped = at + size / 2; flipped < at + size / 2 + 16; ++flipped) {
        bytes[flipped] ^= 0x5A;
      }
    } else if (c.cut) {
      bytes.resize(bytes.size() * 3 / 5);
    } else {
      for (size_t at = bytes.size() / 2; at < bytes.size() / 2 + 16; ++at) bytes[at] ^= 0x5A;
    }
    WriteFileBytes(input, bytes);

    const std::string output = dir.File(std::string("out") + c.extension);
    // --quiet: without the line that tells how a lossy input is read.
    std::vector<std::string> arguments{"--rect", "2,2,60,40", input, output};
    if (c.lossy) arguments.insert(arguments.begin(), "--quiet");
    const RunResult run = RunPelloran(arguments);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // One warning line: where the damage is, and how many frames were written.
    const std::string damage = "damaged or truncated video after ";
    const std::string holds = " holds the ";
    const size_t at = run.err.find(damage), writtenAt = run.err.find(holds);
    ASSERT_EQ(run.err.rfind("pelloran: warning: ", 0), 0u) << run.err;
    ASSERT_NE(at, std::string::npos) << run.err;
    ASSERT_NE(writtenAt, std::string::npos) << run.err;
    ASSERT_LT(run.err.find('\n'), run.err.find("pelloran: ", 1)) << run.err;
    const int damagedAfter = std::stoi(run.err.substr(at + damage.size()));
    const int written = std::stoi(run.err.substr(writtenAt + holds.size()));
    const DecodedClip decoded = ReadClip(output);
    EXPECT_EQ(static_cast<int>(decoded.frames.size()), written);
    if (c.cut) {
      EXPECT_EQ(damagedAfter, written) << "frames after the cut";
      EXPECT_GE(written, kFrames / 3);
      EXPECT_LT(written, kFrames);
    } else {
      // Past the damage decoding goes on: FFV1 frames stand alone.
      EXPECT_GE(written, kFrames - 2);
      EXPECT_LE(written, kFrames);
      EXPECT_LT(damagedAfter, kFrames);
    }
    if (c.audio) {
      EXPECT_FALSE(decoded.packets.empty()) << "the audio before the cut";
    }
  }
}

// A recording whose start is lost or damaged (a capture begun in the middle
// of a stream, a damaged first keyframe) gives the frames that decode from
// the first sound keyframe on, as a player shows them, with one warning line.
TEST(FaultInjection, RecordingThatStartsDamagedGivesTheFramesThatDecode) {
  constexpr int kFrames = 30, kKeyframeInterval = 10;
  const struct {
    const char *name;
    const char *extension;
    bool cutFront;  // else the first keyframe's bytes are flipped
  } cases[] = {
      {"MPEG-TS begun in the middle of a group of pictures", ".ts", true},
      {"mkv with a damaged first keyframe", ".mkv", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string input = dir.File(std::string("in") + c.extension);
    std::vector<RgbImage> frames;
    for (int frame = 0; frame < kFrames; ++frame) frames.push_back(TextPicture(320, 240, 3, frame));
    WriteSubsampledClip(input, frames, kFrameRate, AV_CODEC_ID_H264, false, kKeyframeInterval);
    std::string bytes = ReadFileBytes(input);
    if (c.cutFront) {
      // From a transport packet in the middle of the first group of pictures.
      constexpr size_t kTransportPacket = 188;
      const auto [at, size] = VideoPacketBytes(input, kKeyframeInterval / 2);
      ASSERT_GT(size, 0u);
      bytes.erase(0, at / kTransportPacket * kTransportPacket);
    } else {
      const auto [at, size] = VideoPacketBytes(input, 0);
      ASSERT_GT(size, 64u);
      for (size_t flipped = at + size / 3; flipped < at + size / 3 + 16; ++flipped) {
        bytes[flipped] ^= 0x5A;
      }
    }
    WriteFileBytes(input, bytes);

    // The search reads it as well, whether or not it finds text there.
    const RunResult found = RunPelloran({"--quiet", "--find", input});
    EXPECT_TRUE(found.exitCode == 0 || found.exitCode == kExitNoText) << found.err;
    EXPECT_EQ(found.err.find("damaged"), std::string::npos) << found.err;
    // Filled across frames by default, so decoded a second time to be written.
    const std::string output = dir.File("out.mkv");
    const RunResult run = RunPelloran({"--quiet", "--rect", "2,2,200,100", input, output});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const int written = static_cast<int>(ReadClip(output).frames.size());
    // At least the groups of pictures after the first.
    EXPECT_GE(written, kFrames - kKeyframeInterval);
    EXPECT_LT(written, kFrames);
    // What the decoder reported, if anything, in one warning line.
    if (!run.err.empty()) {
      EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
      EXPECT_EQ(run.err.rfind("pelloran: warning: ", 0), 0u) << run.err;
      EXPECT_NE(run.err.find("holds the " + std::to_string(written) + " frame(s)"),
                std::string::npos)
          << run.err;
    }
  }
}

}  // namespace
}  // namespace pelloran::cli_test
