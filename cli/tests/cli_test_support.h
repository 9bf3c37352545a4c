// Helpers for the command's tests: running the built pelloran, scratch
// directories, pictures and clips with shadowed text, and the expected result
// computed by calling the module's FilterProc directly through the test host.
#ifndef PELLORAN_CLI_TESTS_CLI_TEST_SUPPORT_H
#define PELLORAN_CLI_TESTS_CLI_TEST_SUPPORT_H

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/media/rgb_image.h"
#include "cli/media/video_writer.h"
#include "gtest/gtest.h"

namespace pelloran::cli_test {

std::string PelloranPath();
std::string FittedModulePath();    // maxima all 1: the module fits its ranges to the frame
std::string NoExportModulePath();  // a library without GetFilterTable

struct RunResult {
  int exitCode = -1;  // 128 + signal when killed by one
  std::string out;
  std::string err;
};

// kUnprivileged: as the user 65534 (through setpriv) when the tests run as
// root, so that file permissions apply to the run; otherwise as this user. The
// command and its module are then run from a copy that user can reach.
enum class RunAs { kThisUser, kUnprivileged };
inline constexpr uid_t kUnprivilegedId = 65534;

// Runs pelloran with `arguments` and waits for it.
RunResult RunPelloran(const std::vector<std::string> &arguments, RunAs runAs = RunAs::kThisUser);

// Runs pelloran without waiting; Finish collects it.
class RunningPelloran {
 public:
  explicit RunningPelloran(const std::vector<std::string> &arguments,
                           RunAs runAs = RunAs::kThisUser);
  ~RunningPelloran();
  pid_t pid() const { return pid_; }
  RunResult Finish();

 private:
  pid_t pid_ = -1;
  std::string outPath_;
  std::string errPath_;
};

// A fresh directory, removed with its content at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string File(const std::string &name) const { return path_ + "/" + name; }
  // Names of all entries, hidden ones included, sorted.
  std::vector<std::string> Listing() const;

 private:
  std::string path_;
};

// Every entry under `dir` (directories with a trailing '/') with its bytes, to
// show that a failed run changed nothing and left nothing behind.
std::map<std::string, std::string> DirectoryContents(const TempDir &dir);

// A failed run: `exitCode`, stdout empty, and one line on stderr starting
// "pelloran: " that contains `message`.
void ExpectOneLineError(const RunResult &run, int exitCode, const std::string &message);

std::string ReadFileBytes(const std::string &path);
void WriteFileBytes(const std::string &path, const std::string &bytes);

// Noisy gradient with three lines of shadowed text in the top-left part; with
// 4 channels the alpha varies across the picture.
RgbImage TextPicture(int w, int h, int channels, int frame);
// Few colours (for palette PNGs), or grey levels only (for grey PNGs), with
// shadowed text.
RgbImage FewColourPicture(int w, int h, bool grey);

enum class PngKind { kRgb, kRgba, kPalette, kGrey, kGreyAlpha, kRgbInterlaced, kRgb16 };
// Stores `image` in the colour type `kind` names; palette and grey kinds need
// a picture from FewColourPicture.
void WriteTestPng(const std::string &path, const RgbImage &image, PngKind kind);
RgbImage ReadPngFile(const std::string &path);

// FilterProc run directly on the converted picture, as the command must do it:
// in the bordered frame, with `rect` (X, Y, W, H in the picture) clipped to the
// picture. `repainted`, if given, receives the count of the rectangle's marks.
RgbImage FilterDirectly(const RgbImage &input, const std::array<int, 4> &rect, bool preview,
                        int64_t *repainted = nullptr);

::testing::AssertionResult SameImage(const RgbImage &expected, const RgbImage &actual);

struct ClipStreams {
  ClipStreams(bool withAudio = false, bool withSubtitles = false)
      : audio(withAudio), subtitles(withSubtitles) {}
  bool audio = false;      // a tone: PCM, or AAC in .mp4 (which cannot hold PCM)
  bool subtitles = false;  // "line N" at every other frame, in French, forced
  // SUBRIP, ASS, MOV_TEXT, or DVB_SUBTITLE (pictures of the lines)
  AVCodecID subtitleCodec = AV_CODEC_ID_SUBRIP;
  std::optional<double> rotation;  // a display matrix: degrees counterclockwise
};
// An RGB clip (bgr0 or bgra FFV1, or lossless H.264 for .mp4) at `frameRate`.
void WriteTestClip(const std::string &path, VideoContainer container,
                   const std::vector<RgbImage> &frames, AVRational frameRate,
                   const ClipStreams &streams);

// How WriteH264Clip turns RGB into YUV, and what it tags.
struct YuvColours {
  AVColorSpace matrix = AVCOL_SPC_BT709;  // UNSPECIFIED: BT.601 coefficients, no tag
  AVColorRange range = AVCOL_RANGE_MPEG;  // UNSPECIFIED: limited, no tag
};
// H.264 4:2:0 from libx264 at crf 23 (as cameras, phones and game recorders
// write), made without pelloran's writer, in Matroska or MP4.
void WriteH264Clip(const std::string &path, VideoContainer container,
                   const std::vector<RgbImage> &frames, AVRational frameRate,
                   const YuvColours &colours, const ClipStreams &streams);
// A 4:2:0 YUV clip in the container the extension names: with FFV1 the codec
// is lossless but the chroma subsampled; with MPEG-4 part 2 or H.264 both lose
// colours. `tagBt709` stores BT.709 matrix, primaries and transfer in the file;
// `keyframeInterval` 0 leaves the encoder's own; `openGops` lets H.264 frames
// refer to frames before their keyframe.
void WriteSubsampledClip(const std::string &path, const std::vector<RgbImage> &frames,
                         AVRational frameRate, AVCodecID codec = AV_CODEC_ID_FFV1,
                         bool tagBt709 = false, int keyframeInterval = 0, bool openGops = false);

struct PacketRecord {
  AVMediaType type;
  int64_t pts;
  int64_t duration;
  std::string data;
};

struct DecodedClip {
  std::vector<RgbImage> frames;
  std::vector<int64_t> pts;
  AVRational timeBase{0, 1};
  AVRational frameRate{0, 1};
  std::string codec;
  std::string pixelFormat;
  std::vector<PacketRecord> packets;   // of every stream but the video, in file order
  std::vector<std::string> languages;  // language tags of the streams but the video
};
DecodedClip ReadClip(const std::string &path);

// A subtitle line as a player shows it: when, how long, what.
struct SubtitleLine {
  int64_t startMs = 0;
  int64_t durationMs = 0;
  std::string text;  // without styling
  bool operator==(const SubtitleLine &) const = default;
};
std::ostream &operator<<(std::ostream &out, const SubtitleLine &line);
// The lines of the first subtitle stream, decoded, and its codec's name.
std::vector<SubtitleLine> ReadSubtitleLines(const std::string &path, std::string *codec = nullptr);

// Runs `command` (a program and its arguments) and waits for it.
RunResult RunProgram(const std::vector<std::string> &command);

}  // namespace pelloran::cli_test

#endif  // PELLORAN_CLI_TESTS_CLI_TEST_SUPPORT_H
