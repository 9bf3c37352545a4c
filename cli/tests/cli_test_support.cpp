/*
 * Helpers for the command-line tests. They run the built command as a child process with stdout
 * and stderr captured in temporary files, under another user when asked and the tests run as root,
 * and they snapshot what a run leaves behind. They also make the inputs: pictures drawn with the
 * sample scene, PNGs of each kind written through libpng, and clips written either through the
 * program's own VideoWriter or straight through libavformat and an encoder, with optional audio
 * and subtitle streams interleaved by time. Readers bring clips and subtitles back for comparison,
 * and FilterDirectly runs the module in-process on one picture to give the result a run should
 * match.
 */
#include "cli/tests/cli_test_support.h"

#include <fcntl.h>
#include <png.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "cli/host/frame_buffers.h"
#include "cli/media/png_io.h"
#include "cli/media/video_reader.h"
#include "tests/module_host.h"
#include "tools/sample/scene.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libswscale/swscale.h>
}

// Passed to posix_spawnp, so the child gets the tests' environment.
extern char **environ;

namespace pelloran::cli_test {

namespace {

// mkstemp both creates the file and fills in the XXXXXX. The file must already exist because Spawn
// opens it without O_CREAT; only the descriptor is closed here.
std::string MakeTempFile(const char *prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(fd);
  return pattern;
}

// The command and its module copied where the unprivileged user can reach
// them (the build tree may lie under a private home directory).
const std::string &UnprivilegedPelloranPath() {
  // Computed once per test process. The static TempDir lives until the process exits, so the
  // copies stay usable by every later run.
  static const std::string path = [] {
    static TempDir copies;
    ::chmod(copies.path().c_str(), 0755);
    // The copies keep their file names and share one directory that other users may enter. Mode
    // 0755 lets another user run the binary and read the module.
    const auto copy = [&](const std::string &from) {
      const std::filesystem::path to =
          std::filesystem::path(copies.path()) / std::filesystem::path(from).filename();
      std::filesystem::copy_file(from, to);
      std::filesystem::permissions(to, std::filesystem::perms(0755));
      return to.string();
    };
    copy(PELLORAN_MODULE_PATH);
    return copy(PelloranPath());
  }();
  return path;
}

// Only when the tests run as root (effective uid 0) is the command wrapped in setpriv. setpriv
// sets real and effective uid and gid to kUnprivilegedId and drops supplementary groups, and "--"
// ends its own options. A non-root run already lacks root's exemption from permissions and is
// started directly.
std::vector<std::string> CommandLine(const std::vector<std::string> &arguments, RunAs runAs) {
  std::vector<std::string> command;
  if (runAs == RunAs::kUnprivileged && ::geteuid() == 0) {
    const std::string id = std::to_string(kUnprivilegedId);
    command = {"setpriv", "--reuid=" + id,           "--regid=" + id, "--clear-groups",
               "--",      UnprivilegedPelloranPath()};
  } else {
    command = {PelloranPath()};
  }
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

// `command` is taken by value because argv needs writable char pointers into its strings, and
// those strings must stay alive until posix_spawnp returns.
pid_t Spawn(std::vector<std::string> command, const std::string &outPath,
            const std::string &errPath) {
  std::vector<char *> argv;
  for (std::string &argument : command) argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdin comes from /dev/null, so the child never waits on a terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // O_TRUNC without O_CREAT, since MakeTempFile has already created both files.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_TRUNC, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_TRUNC, 0);
  // The command keeps a hang-up ignored (as under nohup): it starts with the
  // default, whatever the tests were started with.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGHUP);
  // The default for SIGHUP takes effect only together with the POSIX_SPAWN_SETSIGDEF flag set
  // next.
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // The p variant searches PATH, which a bare "setpriv" needs. posix_spawn returns an error number
  // rather than setting errno.
  const int result = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (result != 0) throw std::runtime_error("cannot start " + command[0]);
  return pid;
}

// Retries when a signal interrupts the wait. A child killed by a signal maps to 128 plus its
// number, as a shell reports it, so SIGKILL gives 137. Any other status gives -1.
int WaitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// libpng jumps on error; nothing here owns a C++ object across the jump.
bool WritePngRaw(FILE *file, png_uint_32 w, png_uint_32 h, int bitDepth, int colourType,
                 int interlace, png_bytepp rows, png_colorp palette, int paletteSize) {
  // If libpng fails after this point, it jumps back to the setjmp below, which frees both
  // structures and returns false instead of throwing.
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, w, h, bitDepth, colourType, interlace, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // Only the palette kind collects colours, so the other kinds write no PLTE chunk.
  if (paletteSize > 0) png_set_PLTE(png, info, palette, paletteSize);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

// Alpha that differs between neighbouring pixels and frames, wrapping at 256: x=1, y=2, frame 0
// gives 7+26 = 33.
uint8_t VaryingAlpha(int x, int y, int frame) {
  return static_cast<uint8_t>((x * 7 + y * 13 + frame * 5) & 0xFF);
}

}  // namespace

// The paths are fixed when the tests are built.
std::string PelloranPath() { return PELLORAN_CLI_PATH; }
std::string FittedModulePath() { return PELLORAN_FITTED_MODULE_PATH; }
std::string NoExportModulePath() { return PELLORAN_NO_EXPORT_MODULE_PATH; }

// Runs to completion; the temporary files go when `running` is destroyed.
RunResult RunPelloran(const std::vector<std::string> &arguments, RunAs runAs) {
  RunningPelloran running(arguments, runAs);
  return running.Finish();
}

// Both capture files are created before the spawn, because Spawn opens them without creating them.
RunningPelloran::RunningPelloran(const std::vector<std::string> &arguments, RunAs runAs)
    : outPath_(MakeTempFile("pelloran-out-")), errPath_(MakeTempFile("pelloran-err-")) {
  pid_ = Spawn(CommandLine(arguments, runAs), outPath_, errPath_);
}

RunningPelloran::~RunningPelloran() {
  // A positive pid means Finish was never reached, for example when a test stopped early. The
  // child is killed and reaped so it neither runs on nor lingers, and then the capture files are
  // removed.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    WaitFor(pid_);
  }
  std::remove(outPath_.c_str());
  std::remove(errPath_.c_str());
}

// Setting pid_ to -1 after the wait keeps the destructor from killing an already reaped process.
// The captured output is read only once the child has exited, so it is complete.
RunResult RunningPelloran::Finish() {
  RunResult result;
  result.exitCode = WaitFor(pid_);
  pid_ = -1;
  result.out = ReadFileBytes(outPath_);
  result.err = ReadFileBytes(errPath_);
  return result;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "pelloran-cli-XXXXXX").string();
  // mkdtemp creates a unique directory with mode 0700 or fails.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload never throws, so a failed cleanup cannot escape the destructor.
  std::filesystem::remove_all(path_, ignored);
}

// Only the top level, names without paths, sorted so that two listings compare regardless of the
// order the directory returns them in.
std::vector<std::string> TempDir::Listing() const {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(path_)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Walks the whole tree, with paths relative to `dir`. A directory is keyed with a trailing "/" and
// an empty value, so an empty directory still counts and differs from an empty file of the same
// name.
std::map<std::string, std::string> DirectoryContents(const TempDir &dir) {
  std::map<std::string, std::string> contents;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    const std::string name = std::filesystem::relative(entry.path(), dir.path()).string();
    if (entry.is_directory()) {
      contents[name + "/"] = "";
    } else {
      contents[name] = ReadFileBytes(entry.path().string());
    }
  }
  return contents;
}

void ExpectOneLineError(const RunResult &run, int exitCode, const std::string &message) {
  EXPECT_EQ(run.exitCode, exitCode) << run.err;
  // rfind from position 0 matches only at the start, so this checks that stderr begins with the
  // prefix.
  EXPECT_EQ(run.err.rfind("pelloran: ", 0), 0u) << run.err;
  // Exactly one newline in all of stderr.
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_NE(run.err.find(message), std::string::npos)
      << "expected '" << message << "' in: " << run.err;
  // A failure must print nothing on stdout.
  EXPECT_EQ(run.out, "");
}

std::string ReadFileBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void WriteFileBytes(const std::string &path, const std::string &bytes) {
  // Creates or truncates the file; a failed open or write throws.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// The frame index moves the drawn text, so successive frames differ. Frame 2 puts the first text
// at x 5, the second at y 16 and the third at x 6. With four channels, the fourth byte of each
// pixel is overwritten with VaryingAlpha.
RgbImage TextPicture(int w, int h, int channels, int frame) {
  RgbImage image(w, h, channels);
  sample::DrawBackground(image, frame, 7);
  sample::DrawShadowedText(image, 3 + frame, 3, "HELLO 123", {255, 255, 255}, 1);
  sample::DrawShadowedText(image, 4, 14 + frame, "SHADOW", {250, 220, 60}, 2);
  sample::DrawShadowedText(image, 5 + frame / 2, 34, "[OK] 42%", {80, 210, 255}, 1);
  if (channels == 4) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) image.row(y)[x * 4 + 3] = VaryingAlpha(x, y, frame);
    }
  }
  return image;
}

// Tiles of 8x8 pixels cycle through four bands along diagonals: the pixel at column 17, row 5
// takes band (2+0)%4 = 2. The grey set keeps red, green and blue equal, as WriteTestPng's grey
// kinds demand.
RgbImage FewColourPicture(int w, int h, bool grey) {
  const std::array<sample::Colour, 4> greyBands{
      {{60, 60, 60}, {90, 90, 90}, {140, 140, 140}, {170, 170, 170}}};
  const std::array<sample::Colour, 4> colourBands{
      {{40, 80, 160}, {60, 140, 90}, {150, 70, 70}, {120, 110, 40}}};
  const std::array<sample::Colour, 4> &bands = grey ? greyBands : colourBands;
  RgbImage image(w, h, 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const sample::Colour c = bands[static_cast<size_t>((x / 8 + y / 8) % 4)];
      uint8_t *pixel = image.row(y) + x * 3;
      pixel[0] = c.r;
      pixel[1] = c.g;
      pixel[2] = c.b;
    }
  }
  const sample::Colour first = grey ? sample::Colour{230, 230, 230} : sample::Colour{255, 255, 255};
  const sample::Colour second = grey ? sample::Colour{200, 200, 200} : sample::Colour{255, 230, 70};
  sample::DrawShadowedText(image, 3, 3, "PALETTE 7", first, 1);
  sample::DrawShadowedText(image, 4, 14, "TEXT", second, 2);
  return image;
}

// Pixels are turned into row bytes for `kind`, and then WritePngRaw writes them.
void WriteTestPng(const std::string &path, const RgbImage &image, PngKind kind) {
  const int w = image.width, h = image.height, channels = image.channels;
  int bitDepth = 8, colourType = PNG_COLOR_TYPE_RGB, interlace = PNG_INTERLACE_NONE;
  int outChannels = 3;
  std::vector<png_color> palette;
  std::vector<std::vector<uint8_t>> rows(static_cast<size_t>(h));
  switch (kind) {
    case PngKind::kRgb:
    case PngKind::kRgbInterlaced:
    case PngKind::kRgb16:
      break;
    case PngKind::kRgba:
      colourType = PNG_COLOR_TYPE_RGB_ALPHA;
      outChannels = 4;
      break;
    case PngKind::kPalette:
      colourType = PNG_COLOR_TYPE_PALETTE;
      outChannels = 1;
      break;
    case PngKind::kGrey:
      colourType = PNG_COLOR_TYPE_GRAY;
      outChannels = 1;
      break;
    case PngKind::kGreyAlpha:
      colourType = PNG_COLOR_TYPE_GRAY_ALPHA;
      outChannels = 2;
      break;
  }
  if (kind == PngKind::kRgbInterlaced) interlace = PNG_INTERLACE_ADAM7;
  if (kind == PngKind::kRgb16) bitDepth = 16;
  // The alpha kinds take their alpha from a fourth channel, so a 3-channel picture is refused.
  if ((outChannels == 4 || outChannels == 2) && channels != 4) {
    throw std::invalid_argument("an alpha PNG needs an RGBA picture");
  }

  for (int y = 0; y < h; ++y) {
    std::vector<uint8_t> &row = rows[static_cast<size_t>(y)];
    const uint8_t *source = image.row(y);
    for (int x = 0; x < w; ++x) {
      const uint8_t *pixel = source + x * channels;
      switch (kind) {
        case PngKind::kRgb16:
          for (int c = 0; c < 3; ++c) {
            // Each 8-bit sample fills both bytes of a 16-bit one, which scales it by 257: 0xAB
            // becomes 0xABAB. Only the first three channels are written.
            row.push_back(pixel[c]);
            row.push_back(pixel[c]);
          }
          break;
        case PngKind::kPalette: {
          size_t index = 0;
          // Linear search of the colours seen so far. A new colour is appended, and its index
          // becomes the pixel's byte.
          while (index < palette.size() &&
                 (palette[index].red != pixel[0] || palette[index].green != pixel[1] ||
                  palette[index].blue != pixel[2])) {
            ++index;
          }
          if (index == palette.size()) palette.push_back(png_color{pixel[0], pixel[1], pixel[2]});
          // Past 256 colours, a byte can no longer index the palette.
          if (palette.size() > 256) throw std::invalid_argument("too many colours for a palette");
          row.push_back(static_cast<uint8_t>(index));
          break;
        }
        case PngKind::kGrey:
        case PngKind::kGreyAlpha:
          if (pixel[0] != pixel[1] || pixel[0] != pixel[2]) {
            throw std::invalid_argument("a grey PNG needs a grey picture");
          }
          row.push_back(pixel[0]);
          if (kind == PngKind::kGreyAlpha) row.push_back(pixel[3]);
          break;
        default:
          // RGB and RGBA copy the first outChannels bytes of each pixel, so an RGB kind drops a
          // fourth channel.
          row.insert(row.end(), pixel, pixel + outChannels);
          break;
      }
    }
  }
  std::vector<png_bytep> rowPointers;
  for (std::vector<uint8_t> &row : rows) rowPointers.push_back(row.data());
  FILE *file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) throw std::runtime_error("cannot create " + path);
  const bool written = WritePngRaw(file, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h),
                                   bitDepth, colourType, interlace, rowPointers.data(),
                                   palette.data(), static_cast<int>(palette.size()));
  // The file is closed before any throw, so a failed write leaves a partial file but no open
  // handle.
  std::fclose(file);
  if (!written) throw std::runtime_error("cannot write " + path);
}

RgbImage ReadPngFile(const std::string &path) {
  FILE *file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) throw std::runtime_error("cannot open " + path);
  // The file is closed on both paths, since ReadPng may throw.
  try {
    PngPicture picture = ReadPng(file, path);
    std::fclose(file);
    return picture.image;
  } catch (...) {
    std::fclose(file);
    throw;
  }
}

RgbImage FilterDirectly(const RgbImage &input, const std::array<int, 4> &rect, bool preview,
                        int64_t *repainted) {
  const int w = input.width, h = input.height;
  // The rectangle is clipped to the picture, and each side it reaches is flagged for ImageToYc. On
  // 40x30, rect {-5, 2, 20, 10} gives left 0, top 2, right 15, bottom 12, only the left side is
  // flagged, and the module's track is {1, 3, 15, 10}.
  const int left = std::max(rect[0], 0), top = std::max(rect[1], 0);
  const int right = std::min(rect[0] + rect[2], w), bottom = std::min(rect[1] + rect[3], h);
  BorderSides sides = kNoSide;
  if (left == 0) sides |= kLeftSide;
  if (top == 0) sides |= kTopSide;
  if (right == w) sides |= kRightSide;
  if (bottom == h) sides |= kBottomSide;

  // The picture sits at the module's column and row 1, inside the border.
  const FrameGeometry geometry = BorderedGeometry(w, h);
  test::ModuleHost host;
  host.track = {left + 1, top + 1, right - left, bottom - top};
  // Preview asks the module to show the rectangle (check 1) and to answer that it is not saving. A
  // normal run answers that it is saving.
  host.check = preview ? 1 : 0;
  host.savingAnswer = preview ? FALSE : TRUE;
  test::TestFrame frame(geometry.w, geometry.h, geometry.maxW, geometry.maxH);
  ImageToYc(input, geometry, frame.editBuffer().data(), sides);
  host.Run(frame);
  if (repainted != nullptr) {
    *repainted = 0;
    // Counts the pixels inside the clipped rectangle whose mask Y value is 4096, reading each one
    // through the same +1 border offset.
    for (int row = top; row < bottom; ++row) {
      for (int column = left; column < right; ++column) {
        *repainted += frame.mask(column + 1, row + 1).y == 4096 ? 1 : 0;
      }
    }
  }
  // The result starts as a copy of the input, and YcToImage then writes the filtered frame into
  // it.
  RgbImage output = input;
  YcToImage(frame.editBuffer().data(), geometry, output);
  return output;
}

::testing::AssertionResult SameImage(const RgbImage &expected, const RgbImage &actual) {
  // A mismatch of size or channel count is reported first. After that, only the first differing
  // sample is reported, by column, row and channel.
  if (expected.width != actual.width || expected.height != actual.height ||
      expected.channels != actual.channels) {
    return ::testing::AssertionFailure()
           << "expected " << expected.width << "x" << expected.height << "x" << expected.channels
           << ", got " << actual.width << "x" << actual.height << "x" << actual.channels;
  }
  for (int y = 0; y < expected.height; ++y) {
    for (int x = 0; x < expected.width; ++x) {
      for (int c = 0; c < expected.channels; ++c) {
        const int want = expected.row(y)[x * expected.channels + c];
        const int got = actual.row(y)[x * actual.channels + c];
        if (want != got) {
          return ::testing::AssertionFailure()
                 << "first difference at column " << x << ", row " << y << ", channel " << c
                 << ": expected " << want << ", got " << got;
        }
      }
    }
  }
  return ::testing::AssertionSuccess();
}

namespace {

constexpr int kToneRate = 48000;
// 960 samples at 48 kHz make 20 ms per PCM packet.
constexpr int kToneSamplesPerPacket = 960;
constexpr AVRational kMilliseconds{1, 1000};
// Each subtitle line is shown for 40 ms, one frame at 25 fps.
constexpr int64_t kLineMs = 40;
// The buffer size for one encoded DVB subtitle.
constexpr int kMaxSubtitleBytes = 1 << 16;

// A stream besides the video, made before muxing so that both ways of writing
// a clip take the same one.
struct SideStream {
  // The parameters are allocated here and filled by the maker of the stream; times default to
  // milliseconds.
  AvCodecParametersPtr parameters{avcodec_parameters_alloc()};
  AVRational timeBase{1, 1000};
  const char *language = nullptr;
  int disposition = 0;
  std::vector<AvPacketPtr> packets;  // in timeBase, in time order
};

// Every packet is a keyframe with dts equal to pts, in the stream's own time base. The bytes are
// copied, so the packet owns its data.
AvPacketPtr PacketOf(const std::string &bytes, int64_t pts, int64_t duration) {
  AvPacketPtr packet = MakePacket();
  av_new_packet(packet.get(), static_cast<int>(bytes.size()));
  std::copy(bytes.begin(), bytes.end(), packet->data);
  packet->pts = packet->dts = pts;
  packet->duration = duration;
  packet->flags |= AV_PKT_FLAG_KEY;
  return packet;
}

int16_t ToneSample(int64_t index) {
  // A sine of amplitude 5000 advancing 0.05 radians a sample: one cycle takes about 126 samples,
  // roughly 382 Hz at 48 kHz. Index 0 gives 0.
  return static_cast<int16_t>(std::lround(5000 * std::sin(0.05 * static_cast<double>(index))));
}

SideStream PcmTone(int64_t sampleCount) {
  SideStream tone;
  AVCodecParameters &audio = *tone.parameters;
  audio.codec_type = AVMEDIA_TYPE_AUDIO;
  audio.codec_id = AV_CODEC_ID_PCM_S16LE;
  audio.sample_rate = kToneRate;
  av_channel_layout_default(&audio.ch_layout, 1);
  audio.format = AV_SAMPLE_FMT_S16;
  audio.bits_per_coded_sample = 16;
  tone.timeBase = AVRational{1, kToneRate};
  // Always whole packets, so a count that is not a multiple of 960 rounds up. pts counts samples,
  // matching the 1/48000 time base: the clip of 11520 samples gives 12 packets with pts 0, 960,
  // and so on.
  for (int64_t samples = 0; samples < sampleCount; samples += kToneSamplesPerPacket) {
    std::string bytes;
    for (int i = 0; i < kToneSamplesPerPacket; ++i) {
      const int16_t value = ToneSample(samples + i);
      bytes.push_back(static_cast<char>(value & 0xFF));
      bytes.push_back(static_cast<char>((value >> 8) & 0xFF));
    }
    tone.packets.push_back(PacketOf(bytes, samples, kToneSamplesPerPacket));
  }
  return tone;
}

SideStream AacTone(int64_t sampleCount) {
  const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  AvCodecContextPtr encoder(avcodec_alloc_context3(codec));
  encoder->sample_rate = kToneRate;
  encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
  av_channel_layout_default(&encoder->ch_layout, 1);
  encoder->time_base = AVRational{1, kToneRate};
  // A global header puts the AAC configuration into the extradata, where MP4 keeps it.
  encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (avcodec_open2(encoder.get(), codec, nullptr) < 0) {
    throw std::runtime_error("cannot open the AAC encoder");
  }
  SideStream tone;
  avcodec_parameters_from_context(tone.parameters.get(), encoder.get());
  tone.timeBase = encoder->time_base;
  AvFramePtr frame = MakeFrame();
  const auto drain = [&] {
    AvPacketPtr packet = MakePacket();
    // Every packet the encoder has ready is taken, each moved into the stream and replaced by a
    // fresh one.
    while (avcodec_receive_packet(encoder.get(), packet.get()) == 0) {
      tone.packets.push_back(std::move(packet));
      packet = MakePacket();
    }
  };
  // Steps of the encoder's frame size, so the last frame may run past sampleCount. The same
  // AVFrame is refilled each time after av_frame_unref.
  for (int64_t samples = 0; samples < sampleCount; samples += encoder->frame_size) {
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->nb_samples = encoder->frame_size;
    frame->sample_rate = kToneRate;
    av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout);
    av_frame_get_buffer(frame.get(), 0);
    auto *data = reinterpret_cast<float *>(frame->data[0]);
    for (int i = 0; i < frame->nb_samples; ++i) data[i] = ToneSample(samples + i) / 32768.0f;
    frame->pts = samples;
    avcodec_send_frame(encoder.get(), frame.get());
    av_frame_unref(frame.get());
    drain();
  }
  // A null frame flushes the encoder, and the last drain collects the packets it still held.
  avcodec_send_frame(encoder.get(), nullptr);
  drain();
  return tone;
}

// What every ASS file starts with: the canvas, one style, and the events' fields.
constexpr char kAssHeader[] =
    "[Script Info]\nScriptType: v4.00+\nPlayResX: 384\nPlayResY: 288\n\n[V4+ Styles]\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, "
    "BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, "
    "BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
    "Style: Default,Serif,18,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,"
    "1,1,0,2,10,10,10,1\n\n[Events]\n"
    "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";

// A 3GPP timed text sample description: no flags, centred at the bottom,
// transparent background, no text box, one style (font 1, plain, 18 px,
// opaque white), and a font table naming font 1 "Serif".
constexpr uint8_t kMovTextDescription[] = {
    0, 0,  0,   0,   1,   0xFF, 0, 0, 0, 0,  0,    0,    0,    0,    0,   0,
    0, 0,  0,   0,   0,   0,    0, 1, 0, 18, 0xFF, 0xFF, 0xFF, 0xFF, 0,   0,
    0, 18, 'f', 't', 'a', 'b',  0, 1, 0, 1,  5,    'S',  'e',  'r',  'i', 'f'};

void SetExtradata(AVCodecParameters &parameters, const void *bytes, size_t size) {
  // FFmpeg requires zeroed padding after extradata; av_mallocz provides it.
  parameters.extradata = static_cast<uint8_t *>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
  std::memcpy(parameters.extradata, bytes, size);
  parameters.extradata_size = static_cast<int>(size);
}

// "line N" drawn as a small picture: a DVB subtitle, which only Matroska holds.
AvPacketPtr DvbLine(AVCodecContext &encoder, int64_t ms, int line) {
  AVSubtitle subtitle{};
  subtitle.end_display_time = static_cast<uint32_t>(kLineMs);
  subtitle.num_rects = 1;
  subtitle.rects = static_cast<AVSubtitleRect **>(av_mallocz(sizeof(AVSubtitleRect *)));
  subtitle.rects[0] = static_cast<AVSubtitleRect *>(av_mallocz(sizeof(AVSubtitleRect)));
  AVSubtitleRect &rect = *subtitle.rects[0];
  rect.type = SUBTITLE_BITMAP;
  rect.x = 4;
  rect.y = 4;
  rect.w = 8;
  rect.h = 2;
  rect.nb_colors = 4;
  rect.data[0] = static_cast<uint8_t *>(av_malloc(static_cast<size_t>(rect.w * rect.h)));
  // Each of the 16 pixels takes a palette index shifted by the line number, so every line's
  // picture differs.
  for (int i = 0; i < rect.w * rect.h; ++i) rect.data[0][i] = static_cast<uint8_t>((i + line) % 4);
  rect.linesize[0] = rect.w;
  rect.data[1] = static_cast<uint8_t *>(av_mallocz(AVPALETTE_SIZE));
  const uint32_t palette[4] = {0xFF000000, 0xFFFFFFFF, 0xFFFF0000, 0x80000000};
  std::memcpy(rect.data[1], palette, sizeof palette);
  // The encoder takes pts in AV_TIME_BASE units (microseconds): 160 ms becomes 160000.
  subtitle.pts = av_rescale_q(ms, kMilliseconds, AV_TIME_BASE_Q);
  std::string bytes(kMaxSubtitleBytes, '\0');
  const int size = avcodec_encode_subtitle(&encoder, reinterpret_cast<uint8_t *>(bytes.data()),
                                           kMaxSubtitleBytes, &subtitle);
  // This frees the rectangles and their data allocated above, whether or not encoding worked.
  avsubtitle_free(&subtitle);
  if (size < 0) throw std::runtime_error("cannot encode a DVB subtitle");
  bytes.resize(static_cast<size_t>(size));
  // The packet itself carries pts in milliseconds and a duration of kLineMs.
  return PacketOf(bytes, ms, kLineMs);
}

SideStream Subtitles(AVCodecID codec, size_t frameCount, AVRational frameRate, int w, int h) {
  SideStream lines;
  lines.parameters->codec_type = AVMEDIA_TYPE_SUBTITLE;
  lines.parameters->codec_id = codec;
  lines.timeBase = kMilliseconds;
  lines.language = "fra";
  lines.disposition = AV_DISPOSITION_FORCED;
  AvCodecContextPtr dvbEncoder;
  // Minus one leaves out the terminating NUL of the header string.
  if (codec == AV_CODEC_ID_ASS) SetExtradata(*lines.parameters, kAssHeader, sizeof kAssHeader - 1);
  if (codec == AV_CODEC_ID_MOV_TEXT) {
    SetExtradata(*lines.parameters, kMovTextDescription, sizeof kMovTextDescription);
  }
  if (codec == AV_CODEC_ID_DVB_SUBTITLE) {
    const AVCodec *encoder = avcodec_find_encoder(codec);
    dvbEncoder.reset(avcodec_alloc_context3(encoder));
    dvbEncoder->time_base = kMilliseconds;
    dvbEncoder->width = w;
    dvbEncoder->height = h;
    if (avcodec_open2(dvbEncoder.get(), encoder, nullptr) < 0) {
      throw std::runtime_error("cannot open the DVB subtitle encoder");
    }
    avcodec_parameters_from_context(lines.parameters.get(), dvbEncoder.get());
  }
  for (size_t index = 0; index < frameCount; index += 2) {
    const int64_t ms =
        av_rescale_q(static_cast<int64_t>(index), av_inv_q(frameRate), kMilliseconds);
    const std::string text = "line " + std::to_string(index);
    std::string bytes;
    switch (codec) {
      case AV_CODEC_ID_SUBRIP:
        bytes = text;
        break;
      case AV_CODEC_ID_ASS:
        // The ASS fields as packets carry them, starting with a running number, index/2, followed
        // by layer, style, name, margins and effect, with the text last.
        bytes = std::to_string(index / 2) + ",0,Default,,0,0,0,," + text;
        break;
      case AV_CODEC_ID_MOV_TEXT:
        // A 3GPP text sample: the text's length as two big-endian bytes, then the text.
        bytes = {static_cast<char>(text.size() >> 8), static_cast<char>(text.size() & 0xFF)};
        bytes += text;
        break;
      case AV_CODEC_ID_DVB_SUBTITLE:
        lines.packets.push_back(DvbLine(*dvbEncoder, ms, static_cast<int>(index)));
        // DvbLine makes its own packet, so the push below is skipped.
        continue;
      default:
        throw std::invalid_argument("no test subtitles in this codec");
    }
    lines.packets.push_back(PacketOf(bytes, ms, kLineMs));
  }
  return lines;
}

std::vector<SideStream> SideStreams(VideoContainer container, size_t frameCount,
                                    AVRational frameRate, int w, int h,
                                    const ClipStreams &streams) {
  std::vector<SideStream> side;
  if (streams.audio) {
    // The audio lasts as long as the video: 6 frames at 25 fps is 0.24 s, or 11520 samples at 48
    // kHz.
    const int64_t samples = av_rescale_q(static_cast<int64_t>(frameCount), av_inv_q(frameRate),
                                         AVRational{1, kToneRate});
    // AAC for MP4 and PCM for the other containers. Audio is added before subtitles, so with the
    // video first the subtitles are stream 2 when both are present.
    side.push_back(container == VideoContainer::kMp4 ? AacTone(samples) : PcmTone(samples));
    side.back().language = "eng";
  }
  if (streams.subtitles) {
    side.push_back(Subtitles(streams.subtitleCodec, frameCount, frameRate, w, h));
  }
  return side;
}

std::vector<uint8_t> DisplayMatrix(double degrees) {
  // Nine 32-bit values, a 3x3 display matrix, filled by av_display_rotation_set for `degrees`.
  std::vector<uint8_t> matrix(9 * sizeof(int32_t));
  av_display_rotation_set(reinterpret_cast<int32_t *>(matrix.data()), degrees);
  return matrix;
}

// Hands each side stream's packets to `write` in time order, up to `frameEnd`
// frames of `frameRate` (all with INT64_MAX); `next` remembers where each stands.
template <typename Write>
void WriteSidePackets(std::vector<SideStream> &side, std::vector<size_t> &next, int64_t frameEnd,
                      AVRational frameRate, Write &&write) {
  for (size_t stream = 0; stream < side.size(); ++stream) {
    std::vector<AvPacketPtr> &packets = side[stream].packets;
    // Writes each stream's packets whose pts is before the end of frame `frameEnd`. With frameEnd
    // 2 at 25 fps the cut is 80 ms, so a line at exactly 80 ms waits for the next call. INT64_MAX
    // writes whatever remains.
    while (
        next[stream] < packets.size() &&
        (frameEnd == INT64_MAX || av_compare_ts(packets[next[stream]]->pts, side[stream].timeBase,
                                                frameEnd, av_inv_q(frameRate)) < 0)) {
      write(stream, packets[next[stream]++].get());
    }
  }
}

}  // namespace

// Written through the program's own VideoWriter. Size and alpha come from the first frame, and
// each frame's pts is its index in a 1/frameRate time base.
void WriteTestClip(const std::string &path, VideoContainer container,
                   const std::vector<RgbImage> &frames, AVRational frameRate,
                   const ClipStreams &streams) {
  const int w = frames.front().width, h = frames.front().height;
  std::vector<SideStream> side = SideStreams(container, frames.size(), frameRate, w, h, streams);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  {
    VideoOutputFormat outputFormat;
    outputFormat.width = w;
    outputFormat.height = h;
    outputFormat.alpha = frames.front().hasAlpha();
    outputFormat.timeBase = av_inv_q(frameRate);
    outputFormat.frameRate = frameRate;
    // The writer lives in this block, so it is destroyed before the descriptor is closed after it.
    VideoWriter writer(container, fd, true, outputFormat, path);
    if (streams.rotation) {
      const std::vector<uint8_t> matrix = DisplayMatrix(*streams.rotation);
      writer.AddVideoSideData(AV_PKT_DATA_DISPLAYMATRIX, matrix.data(), matrix.size());
    }
    std::vector<int> outputIndex;
    for (const SideStream &stream : side) {
      AVDictionary *metadata = nullptr;
      if (stream.language != nullptr) av_dict_set(&metadata, "language", stream.language, 0);
      // The index the writer gives each side stream is kept, so packets can be routed by their
      // position in `side`.
      outputIndex.push_back(writer.AddPacketStream(*stream.parameters, stream.timeBase, metadata,
                                                   stream.disposition));
      av_dict_free(&metadata);
    }
    // Begin comes after every stream has been added.
    writer.Begin();
    std::vector<size_t> next(side.size(), 0);
    const auto write = [&](size_t stream, AVPacket *packet) {
      writer.WritePacket(packet, outputIndex[stream]);
    };
    for (size_t index = 0; index < frames.size(); ++index) {
      writer.WriteFrame(frames[index], static_cast<int64_t>(index), 1);
      // After each frame come the side packets that start before the next frame, keeping the
      // streams interleaved by time.
      WriteSidePackets(side, next, static_cast<int64_t>(index + 1), frameRate, write);
    }
    WriteSidePackets(side, next, INT64_MAX, frameRate, write);
    writer.Finish();
  }
  ::close(fd);
}

// H.264 through libx264 at CRF 23 and preset veryfast, in 4:2:0. The conversion from RGB uses the
// same matrix and range the stream is tagged with.
void WriteH264Clip(const std::string &path, VideoContainer container,
                   const std::vector<RgbImage> &frames, AVRational frameRate,
                   const YuvColours &colours, const ClipStreams &streams) {
  // Captures FFmpeg's log so the encoder's statistics do not reach stderr.
  InstallFfmpegLogCapture();  // x264 reports its statistics on stderr otherwise
  const int w = frames.front().width, h = frames.front().height;
  std::vector<SideStream> side = SideStreams(container, frames.size(), frameRate, w, h, streams);
  AVFormatContext *muxer = nullptr;
  avformat_alloc_output_context2(&muxer, nullptr,
                                 container == VideoContainer::kMp4 ? "mp4" : "matroska", nullptr);
  const AVCodec *codec = avcodec_find_encoder_by_name("libx264");
  if (muxer == nullptr || codec == nullptr) throw std::runtime_error("no libx264 or muxer");
  AvCodecContextPtr encoder(avcodec_alloc_context3(codec));
  encoder->width = w;
  encoder->height = h;
  encoder->pix_fmt = AV_PIX_FMT_YUV420P;
  encoder->time_base = av_inv_q(frameRate);
  encoder->framerate = frameRate;
  encoder->colorspace = colours.matrix;
  encoder->color_range = colours.range;
  // BT.709 also sets BT.709 primaries and transfer. Any other matrix leaves those two as the
  // encoder defaults.
  if (colours.matrix == AVCOL_SPC_BT709) {
    encoder->color_primaries = AVCOL_PRI_BT709;
    encoder->color_trc = AVCOL_TRC_BT709;
  }
  encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AVDictionary *options = nullptr;
  av_dict_set(&options, "crf", "23", 0);
  av_dict_set(&options, "preset", "veryfast", 0);
  const int opened = avcodec_open2(encoder.get(), codec, &options);
  av_dict_free(&options);
  if (opened < 0) throw std::runtime_error("cannot open libx264");

  AVStream *video = avformat_new_stream(muxer, nullptr);
  avcodec_parameters_from_context(video->codecpar, encoder.get());
  video->time_base = encoder->time_base;
  if (streams.rotation) {
    const std::vector<uint8_t> matrix = DisplayMatrix(*streams.rotation);
    std::memcpy(av_stream_new_side_data(video, AV_PKT_DATA_DISPLAYMATRIX, matrix.size()),
                matrix.data(), matrix.size());
  }
  // Side streams become muxer streams 1, 2 and so on, in the order of `side`, after the video at
  // 0.
  for (const SideStream &stream : side) {
    AVStream *added = avformat_new_stream(muxer, nullptr);
    avcodec_parameters_copy(added->codecpar, stream.parameters.get());
    added->time_base = stream.timeBase;
    added->disposition = stream.disposition;
    if (stream.language != nullptr) av_dict_set(&added->metadata, "language", stream.language, 0);
  }
  if (avio_open(&muxer->pb, path.c_str(), AVIO_FLAG_WRITE) < 0 ||
      avformat_write_header(muxer, nullptr) < 0) {
    throw std::runtime_error("cannot start " + path);
  }

  SwsContextPtr scaler(sws_getContext(w, h, AV_PIX_FMT_RGB24, w, h, AV_PIX_FMT_YUV420P,
                                      SWS_BICUBIC | SWS_ACCURATE_RND, nullptr, nullptr, nullptr));
  int *inverseTable = nullptr, *table = nullptr;
  int sourceRange = 0, targetRange = 0, brightness = 0, contrast = 0, saturation = 0;
  sws_getColorspaceDetails(scaler.get(), &inverseTable, &sourceRange, &table, &targetRange,
                           &brightness, &contrast, &saturation);
  // An unspecified matrix falls back to swscale's default coefficients.
  const int matrix =
      colours.matrix == AVCOL_SPC_UNSPECIFIED ? SWS_CS_DEFAULT : static_cast<int>(colours.matrix);
  // The source table and range are kept, and only the destination's coefficients and range are
  // replaced; JPEG range selects full range.
  sws_setColorspaceDetails(scaler.get(), inverseTable, sourceRange, sws_getCoefficients(matrix),
                           colours.range == AVCOL_RANGE_JPEG ? 1 : 0, brightness, contrast,
                           saturation);

  AvFramePtr frame = MakeFrame();
  AvPacketPtr packet = MakePacket();
  const auto drain = [&] {
    while (avcodec_receive_packet(encoder.get(), packet.get()) == 0) {
      // Without it MP4's edit list would end before the last frame shows.
      packet->duration = 1;
      av_packet_rescale_ts(packet.get(), encoder->time_base, video->time_base);
      packet->stream_index = video->index;
      av_interleaved_write_frame(muxer, packet.get());
    }
  };
  std::vector<size_t> next(side.size(), 0);
  const auto write = [&](size_t stream, AVPacket *sidePacket) {
    // The stream index is plus one because the video occupies muxer stream 0.
    AVStream *target = muxer->streams[stream + 1];
    // Side packets are rescaled from their own time base to whatever the muxer chose in
    // avformat_write_header.
    av_packet_rescale_ts(sidePacket, side[stream].timeBase, target->time_base);
    sidePacket->stream_index = target->index;
    av_interleaved_write_frame(muxer, sidePacket);
  };
  for (size_t index = 0; index < frames.size(); ++index) {
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = w;
    frame->height = h;
    av_frame_get_buffer(frame.get(), 0);
    // swscale may read a little past the last row: it reads a copy with room to spare.
    std::vector<uint8_t> padded(frames[index].samples);
    padded.resize(padded.size() + 64);
    const uint8_t *source[1] = {padded.data()};
    const int stride[1] = {static_cast<int>(frames[index].rowBytes())};
    sws_scale(scaler.get(), source, stride, 0, h, frame->data, frame->linesize);
    frame->pts = static_cast<int64_t>(index);
    avcodec_send_frame(encoder.get(), frame.get());
    av_frame_unref(frame.get());
    drain();
    WriteSidePackets(side, next, static_cast<int64_t>(index + 1), frameRate, write);
  }
  // Flushing the encoder writes its delayed frames before the remaining side packets and the
  // trailer.
  avcodec_send_frame(encoder.get(), nullptr);
  drain();
  WriteSidePackets(side, next, INT64_MAX, frameRate, write);
  av_write_trailer(muxer);
  avio_closep(&muxer->pb);
  avformat_free_context(muxer);
}

// The muxer is chosen from the path's extension, and any encoder may be used. gop_size is set only
// for a positive interval, and open GOPs are requested through x264-params.
void WriteSubsampledClip(const std::string &path, const std::vector<RgbImage> &frames,
                         AVRational frameRate, AVCodecID codecId, bool tagBt709,
                         int keyframeInterval, bool openGops) {
  const int w = frames.front().width, h = frames.front().height;
  AVFormatContext *muxer = nullptr;
  avformat_alloc_output_context2(&muxer, nullptr, nullptr, path.c_str());
  const AVCodec *codec = avcodec_find_encoder(codecId);
  AVCodecContext *encoder = avcodec_alloc_context3(codec);
  encoder->width = w;
  encoder->height = h;
  encoder->pix_fmt = AV_PIX_FMT_YUV420P;
  encoder->time_base = av_inv_q(frameRate);
  encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (keyframeInterval > 0) encoder->gop_size = keyframeInterval;
  if (tagBt709) {
    encoder->colorspace = AVCOL_SPC_BT709;
    encoder->color_primaries = AVCOL_PRI_BT709;
    encoder->color_trc = AVCOL_TRC_BT709;
  }
  AVDictionary *options = nullptr;
  if (openGops) av_dict_set(&options, "x264-params", "open-gop=1", 0);
  const int opened = avcodec_open2(encoder, codec, &options);
  av_dict_free(&options);
  if (opened < 0) throw std::runtime_error("cannot open the encoder");
  AVStream *stream = avformat_new_stream(muxer, nullptr);
  avcodec_parameters_from_context(stream->codecpar, encoder);
  stream->time_base = encoder->time_base;
  if (avio_open(&muxer->pb, path.c_str(), AVIO_FLAG_WRITE) < 0 ||
      avformat_write_header(muxer, nullptr) < 0) {
    throw std::runtime_error("cannot start " + path);
  }
  // No colour details are set here, so swscale's default coefficients are used; tagBt709 changes
  // only the tags.
  SwsContext *scaler = sws_getContext(w, h, AV_PIX_FMT_RGB24, w, h, AV_PIX_FMT_YUV420P, SWS_BICUBIC,
                                      nullptr, nullptr, nullptr);
  AVFrame *frame = av_frame_alloc();
  AVPacket *packet = av_packet_alloc();
  const auto drain = [&]() {
    while (avcodec_receive_packet(encoder, packet) == 0) {
      // MP4 needs every frame's duration, or its edit list drops the last frame.
      if (packet->duration <= 0) packet->duration = 1;
      av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
      packet->stream_index = stream->index;
      av_interleaved_write_frame(muxer, packet);
    }
  };
  for (size_t index = 0; index < frames.size(); ++index) {
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = w;
    frame->height = h;
    av_frame_get_buffer(frame, 0);
    // swscale may read a little past the last row: it reads a copy with room to spare.
    std::vector<uint8_t> padded(frames[index].samples);
    padded.resize(padded.size() + 64);
    const uint8_t *source[1] = {padded.data()};
    const int stride[1] = {static_cast<int>(frames[index].rowBytes())};
    sws_scale(scaler, source, stride, 0, h, frame->data, frame->linesize);
    frame->pts = static_cast<int64_t>(index);
    avcodec_send_frame(encoder, frame);
    av_frame_unref(frame);
    drain();
  }
  avcodec_send_frame(encoder, nullptr);
  drain();
  av_write_trailer(muxer);
  av_packet_free(&packet);
  av_frame_free(&frame);
  sws_freeContext(scaler);
  avcodec_free_context(&encoder);
  avio_closep(&muxer->pb);
  avformat_free_context(muxer);
}

// Read through the program's VideoReader. The languages of all non-video streams are listed in
// stream order, with "" where a stream has none. Then every decoded frame is kept with its pts,
// and every other packet is recorded with its type, pts, duration and bytes.
DecodedClip ReadClip(const std::string &path) {
  DecodedClip clip;
  VideoReader reader(path);
  clip.timeBase = reader.info().timeBase;
  clip.frameRate = reader.info().frameRate;
  clip.codec = reader.info().codecName;
  clip.pixelFormat = reader.info().pixelFormatName;
  for (unsigned index = 0; index < reader.format()->nb_streams; ++index) {
    if (static_cast<int>(index) == reader.videoStreamIndex()) continue;
    const AVDictionaryEntry *language =
        av_dict_get(reader.format()->streams[index]->metadata, "language", nullptr, 0);
    clip.languages.push_back(language != nullptr ? language->value : "");
  }
  for (;;) {
    const VideoReader::Item item = reader.Next();
    // Next reports the end, a decoded frame, or otherwise a packet of some other stream.
    if (item == VideoReader::Item::kEnd) break;
    if (item == VideoReader::Item::kFrame) {
      clip.frames.push_back(reader.frame());
      clip.pts.push_back(reader.framePts());
      continue;
    }
    const AVPacket &packet = *reader.packet();
    clip.packets.push_back(
        PacketRecord{reader.format()->streams[packet.stream_index]->codecpar->codec_type,
                     packet.pts, packet.duration,
                     std::string(reinterpret_cast<const char *>(packet.data),
                                 static_cast<size_t>(packet.size))});
  }
  return clip;
}

namespace {

// The Text field of an ASS event, with its override blocks removed.
std::string EventText(const char *event) {
  std::string text(event);
  for (int field = 0; field < 8; ++field) {
    const size_t comma = text.find(',');
    if (comma == std::string::npos) return "";
    text.erase(0, comma + 1);
  }
  for (size_t open = text.find('{'); open != std::string::npos; open = text.find('{')) {
    const size_t close = text.find('}', open);
    // An unclosed brace stops the removal and leaves the rest of the text as it is.
    if (close == std::string::npos) break;
    text.erase(open, close - open + 1);
  }
  return text;
}

}  // namespace

std::ostream &operator<<(std::ostream &out, const SubtitleLine &line) {
  return out << line.startMs << "+" << line.durationMs << " ms '" << line.text << "'";
}

std::vector<SubtitleLine> ReadSubtitleLines(const std::string &path, std::string *codecName) {
  AVFormatContext *format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) {
    throw std::runtime_error("cannot open " + path);
  }
  // Holds a pointer to `format`, so avformat_close_input runs on every exit, including throws.
  std::unique_ptr<AVFormatContext *, void (*)(AVFormatContext **)> closer(&format,
                                                                          avformat_close_input);
  avformat_find_stream_info(format, nullptr);
  const int video = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const int index = av_find_best_stream(format, AVMEDIA_TYPE_SUBTITLE, -1, -1, nullptr, 0);
  // Without a subtitle stream the result is empty and `codecName` is left untouched.
  if (index < 0) return {};
  const AVStream &stream = *format->streams[index];
  if (codecName != nullptr) *codecName = avcodec_get_name(stream.codecpar->codec_id);
  // Times from the video's start: a muxer may shift every stream alike.
  int64_t startMs = 0;
  // If the video has a known start time, it becomes the origin, so a shift the muxer applied to
  // every stream cancels out.
  if (video >= 0 && format->streams[video]->start_time != AV_NOPTS_VALUE) {
    startMs = av_rescale_q(format->streams[video]->start_time, format->streams[video]->time_base,
                           kMilliseconds);
  }
  const AVCodec *codec = avcodec_find_decoder(stream.codecpar->codec_id);
  AvCodecContextPtr decoder(avcodec_alloc_context3(codec));
  avcodec_parameters_to_context(decoder.get(), stream.codecpar);
  decoder->pkt_timebase = stream.time_base;
  if (avcodec_open2(decoder.get(), codec, nullptr) < 0) {
    throw std::runtime_error("cannot decode the subtitles of " + path);
  }
  std::vector<SubtitleLine> lines;
  AvPacketPtr packet = MakePacket();
  while (av_read_frame(format, packet.get()) >= 0) {
    if (packet->stream_index != index) {
      av_packet_unref(packet.get());
      continue;
    }
    AVSubtitle subtitle{};
    int got = 0;
    avcodec_decode_subtitle2(decoder.get(), &subtitle, &got, packet.get());
    if (got != 0 && subtitle.num_rects > 0) {
      SubtitleLine line;
      // The start is the packet's pts in milliseconds plus the subtitle's own display offset,
      // minus the video's start. The duration comes from the packet or, failing that, from the
      // display times.
      line.startMs = av_rescale_q(packet->pts, stream.time_base, kMilliseconds) +
                     subtitle.start_display_time - startMs;
      line.durationMs = packet->duration > 0
                            ? av_rescale_q(packet->duration, stream.time_base, kMilliseconds)
                            : subtitle.end_display_time - subtitle.start_display_time;
      const AVSubtitleRect &rect = *subtitle.rects[0];
      // Only the first rectangle is read: ASS text has its fields and override blocks stripped,
      // and bitmaps read "(picture)".
      line.text = rect.type == SUBTITLE_ASS ? EventText(rect.ass) : "(picture)";
      lines.push_back(line);
    }
    // A subtitle is freed only when one was decoded.
    if (got != 0) avsubtitle_free(&subtitle);
    av_packet_unref(packet.get());
  }
  return lines;
}

// Runs any command the same way, as the current user, with no kill on failure. Both capture files
// are removed once read.
RunResult RunProgram(const std::vector<std::string> &command) {
  const std::string outPath = MakeTempFile("pelloran-out-");
  const std::string errPath = MakeTempFile("pelloran-err-");
  RunResult result;
  result.exitCode = WaitFor(Spawn(command, outPath, errPath));
  result.out = ReadFileBytes(outPath);
  result.err = ReadFileBytes(errPath);
  std::remove(outPath.c_str());
  std::remove(errPath.c_str());
  return result;
}

}  // namespace pelloran::cli_test
