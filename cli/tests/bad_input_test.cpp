// Every way a run can fail: one line on stderr starting "pelloran: ", a
// non-zero exit status, and nothing left behind, neither the output nor a
// temporary file.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "cli/tests/cli_test_support.h"
#include "gtest/gtest.h"

namespace pelloran::cli_test {
namespace {

constexpr AVRational kFrameRate = {25, 1};

// A valid 40x30 RGB PNG in `dir`. Its size is the "40x30 frame (columns 0..39, rows 0..29)" the
// rect cases expect. The full path is returned, so it can be passed straight on as INPUT or into
// Truncated or Corrupted.
std::string GoodPng(const TempDir &dir, const std::string &name = "in.png") {
  WriteTestPng(dir.File(name), TextPicture(40, 30, 3, 0), PngKind::kRgb);
  return dir.File(name);
}

// A valid six-frame 48x32 clip at kFrameRate, each frame drawn from its own index so no two are
// alike. `container` and `streams` choose the format and any audio or subtitle streams written
// beside the video.
std::string GoodClip(const TempDir &dir, const std::string &name = "in.mkv",
                     VideoContainer container = VideoContainer::kMatroska,
                     const ClipStreams &streams = {}) {
  std::vector<RgbImage> frames;
  for (int frame = 0; frame < 6; ++frame) frames.push_back(TextPicture(48, 32, 3, frame));
  WriteTestClip(dir.File(name), container, frames, kFrameRate, streams);
  return dir.File(name);
}

std::string Truncated(const std::string &path) {
  // Keeps the first half of the file, rounding down, so a 1001-byte file keeps 500 bytes. The file
  // is rewritten in place and the same path returned, so calls nest as Truncated(GoodPng(d)).
  const std::string bytes = ReadFileBytes(path);
  WriteFileBytes(path, bytes.substr(0, bytes.size() / 2));
  return path;
}

// Flips bits well inside the file, past any header.
std::string Corrupted(const std::string &path) {
  std::string bytes = ReadFileBytes(path);
  // XORing with 0x5A changes every byte it touches. Here that is the 16 bytes from two thirds of
  // the way in, so a 3000-byte file has bytes 2000 to 2015 changed. Unlike Truncated, the size
  // stays the same and only the contents are damaged.
  for (size_t offset = bytes.size() * 2 / 3; offset < bytes.size() * 2 / 3 + 16; ++offset) {
    bytes[offset] = static_cast<char>(bytes[offset] ^ 0x5A);
  }
  WriteFileBytes(path, bytes);
  return path;
}

// A tenth of a second of 8 kHz mono silence.
std::string SilentWav() {
  // 800 samples at 8000 a second make the tenth of a second; at 16 bits each, the data is 1600
  // zero bytes.
  constexpr uint32_t kSamples = 800;
  std::string wav;
  // Little-endian writers, since RIFF stores its numbers that way.
  const auto put32 = [&wav](uint32_t v) {
    for (int i = 0; i < 4; ++i) wav.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  const auto put16 = [&wav](uint16_t v) {
    wav.push_back(static_cast<char>(v & 0xFF));
    wav.push_back(static_cast<char>(v >> 8));
  };
  wav += "RIFF";
  // The RIFF size counts everything after this field: 4 bytes of "WAVE", 24 of the fmt chunk, 8 of
  // the data header and 1600 of samples, 1636 in all.
  put32(36 + kSamples * 2);
  wav += "WAVEfmt ";
  // The 16-byte fmt body follows: PCM format 1, one channel, 8000 Hz, 16000 bytes a second (8000
  // samples of 2 bytes), 2 bytes per sample frame and 16 bits per sample.
  put32(16);
  put16(1);
  put16(1);
  put32(8000);
  put32(16000);
  put16(2);
  put16(16);
  wav += "data";
  put32(kSamples * 2);
  wav.append(kSamples * 2, '\0');
  return wav;
}

using Arguments = std::vector<std::string>;

// One failing run. `setUp` builds its files inside the case's own TempDir and returns the
// arguments. `exitCode` is the status the run must end with (1 or 2 here), and `message` is text
// that must appear on its single stderr line.
struct BadCase {
  const char *name;
  std::function<Arguments(const TempDir &)> setUp;
  int exitCode;
  const char *message;
};

// Built once, on the first call. The lambdas capture nothing, so each call of setUp works only on
// the TempDir it is given. Cases are grouped by what is wrong: INPUT, OUTPUT, options, module.
const std::vector<BadCase> &BadCases() {
  static const std::vector<BadCase> cases = {
      // INPUT
      {"missing input",
       [](const TempDir &d) {
         // Only a name that does not exist, so the directory stays empty and both listings must be
         // empty.
         return Arguments{d.File("none.png"), d.File("out.png")};
       },
       1, "none.png: No such file or directory"},
      {"input is a directory",
       [](const TempDir &d) {
         // The TempDir itself is given as INPUT.
         return Arguments{d.path(), d.File("out.png")};
       },
       1, "INPUT is a directory"},
      {"empty input",
       [](const TempDir &d) {
         WriteFileBytes(d.File("empty.png"), "");
         return Arguments{d.File("empty.png"), d.File("out.png")};
       },
       1, "INPUT is empty"},
      {"text file",
       [](const TempDir &d) {
         WriteFileBytes(d.File("notes.txt"), "These are notes, not a picture.\nSecond line.\n");
         return Arguments{d.File("notes.txt"), d.File("out.mkv")};
       },
       1, "not a PNG image or a video"},
      {"random bytes named like a video",
       [](const TempDir &d) {
         std::string bytes;
         // A fixed arithmetic pattern rather than a random generator, so every run writes the same
         // 5000 bytes. The .mkv name alone must not make them pass as a video.
         for (int i = 0; i < 5000; ++i)
           bytes.push_back(static_cast<char>((i * 7919 + i / 3) & 0xFF));
         WriteFileBytes(d.File("clip.mkv"), bytes);
         return Arguments{d.File("clip.mkv"), d.File("out.mkv")};
       },
       1, "not a PNG image or a video"},
      {"picture too large",
       [](const TempDir &d) {
         // A single row of 20000 pixels: small on disk, yet refused for its size, which the
         // message quotes back.
         WriteTestPng(d.File("wide.png"), RgbImage(20000, 1, 3), PngKind::kRgb);
         return Arguments{d.File("wide.png"), d.File("out.png")};
       },
       1, "picture of 20000x1 pixels is too large"},
      {"audio without video",
       [](const TempDir &d) {
         // A valid WAV holding one audio stream and no video, so the file opens and only the
         // search for a video stream fails.
         WriteFileBytes(d.File("tone.wav"), SilentWav());
         return Arguments{d.File("tone.wav"), d.File("out.mkv")};
       },
       1, "no video stream found"},
      {"truncated PNG",
       [](const TempDir &d) {
         return Arguments{Truncated(GoodPng(d)), d.File("out.png")};
       },
       1, "corrupt or truncated PNG"},
      {"corrupt PNG",
       [](const TempDir &d) {
         // Damaged bytes must end in the same message as a cut file.
         return Arguments{Corrupted(GoodPng(d)), d.File("out.png")};
       },
       1, "corrupt or truncated PNG"},
      {"PNG chunk claiming 2 GB",
       [](const TempDir &d) {
         // A tEXt chunk right after IHDR whose length field alone asks for 2 GB:
         // refused before anything is allocated for it.
         constexpr size_t kAfterIhdr = 33;
         // kAfterIhdr is the 8-byte PNG signature plus the whole IHDR chunk (4 bytes of length, 4
         // of type, 13 of data, 4 of CRC), 33 bytes in all.
         const std::string bytes = ReadFileBytes(GoodPng(d));
         // After IHDR come 14 bytes: the 4-byte length field, the type "tEXt", and "Title" with
         // its NUL. Then come only 40 bytes of text, far short of what the length claims, and no
         // further chunks.
         WriteFileBytes(d.File("in.png"), bytes.substr(0, kAfterIhdr) +
                                              std::string("\x78\x00\x00\x00tEXtTitle\0", 14) +
                                              std::string(40, 'x'));
         return Arguments{d.File("in.png"), d.File("out.png")};
       },
       1, "corrupt PNG (a chunk claims 2013265921 bytes)"},
      {"16-bit PNG",
       [](const TempDir &d) {
         // The same kind of picture written at 16 bits per sample, a depth the command refuses by
         // name with status 1.
         WriteTestPng(d.File("deep.png"), TextPicture(20, 10, 3, 0), PngKind::kRgb16);
         return Arguments{d.File("deep.png"), d.File("out.png")};
       },
       1, "16-bit PNG"},
      {"video cut before its first frame",
       [](const TempDir &d) {
         const std::string path = GoodClip(d);
         const std::string bytes = ReadFileBytes(path);
         // Keeps only the first twelfth of the clip. The expected message names the file and a
         // decoding failure, not an unknown format.
         WriteFileBytes(path, bytes.substr(0, bytes.size() / 12));
         return Arguments{path, d.File("out.mkv")};
       },
       1, "in.mkv: no frame could be decoded"},
      {"MP4 cut short before its index",
       [](const TempDir &d) {
         // Halving the MP4 written here loses its moov box, as the expected message says.
         return Arguments{Truncated(GoodClip(d, "in.mp4", VideoContainer::kMp4)),
                          d.File("out.mkv")};
       },
       1, "in.mp4: an MP4 or MOV file without its index (no moov box)"},
      {"truncated JPEG",
       [](const TempDir &d) {
         // The JPEG is made by the command itself, from a PNG named made.png so that no in.png
         // exists. That run must succeed, or the case would test nothing.
         const RunResult made =
             RunPelloran({"--rect", "1,1,5,5", GoodPng(d, "made.png"), d.File("in.jpg")});
         EXPECT_EQ(made.exitCode, 0) << made.err;
         ::unlink(d.File("made.png").c_str());
         // With made.png removed, the halved JPEG is the only file when the listing is taken.
         return Arguments{"--quiet", Truncated(d.File("in.jpg")), d.File("out.png")};
       },
       1, "in.jpg: damaged or truncated picture"},
      {"truncated mkv to a single frame",
       [](const TempDir &d) {
         // Frame 5 is the last of six (numbered 0..5), and it lies in the half Truncated cuts
         // away.
         return Arguments{"--frame", "5", Truncated(GoodClip(d)), d.File("out.png")};
       },
       1, "damaged or truncated video"},
      // OUTPUT
      {"output is input",
       [](const TempDir &d) {
         // OUTPUT names the very file GoodPng wrote.
         return Arguments{GoodPng(d), d.File("in.png")};
       },
       1, "OUTPUT is the same file as INPUT"},
      {"output is input by another name",
       [](const TempDir &d) {
         const std::string input = GoodPng(d);
         ::symlink("in.png", d.File("alias.png").c_str());
         // The link target is relative and resolves inside the TempDir to in.png. OUTPUT also adds
         // "/./", so neither name as written matches INPUT and only the file behind them is the
         // same.
         return Arguments{input, d.path() + "/./alias.png"};
       },
       1, "OUTPUT is the same file as INPUT"},
      {"output is a hard link to input",
       [](const TempDir &d) {
         const std::string input = GoodClip(d);
         ::link(input.c_str(), d.File("same.mkv").c_str());
         // A hard link is a second name for the same file, with no link to follow. --overwrite
         // rules out the "already exists" refusal of the next case, so only sameness is left to
         // fail the run.
         return Arguments{"--overwrite", input, d.File("same.mkv")};
       },
       1, "OUTPUT is the same file as INPUT"},
      {"output exists",
       [](const TempDir &d) {
         // These "keep me" bytes are read before the run and compared after it.
         WriteFileBytes(d.File("out.png"), "keep me");
         return Arguments{GoodPng(d), d.File("out.png")};
       },
       1, "already exists (use --overwrite"},
      {"output is a directory",
       [](const TempDir &d) {
         ::mkdir(d.File("sub").c_str(), 0755);
         // "sub" is an existing, empty directory given as OUTPUT.
         return Arguments{GoodPng(d), d.File("sub")};
       },
       1, "OUTPUT is a directory"},
      {"missing output directory",
       [](const TempDir &d) {
         // The directory "none" does not exist, so the file cannot be created in it.
         return Arguments{GoodPng(d), d.File("none/out.png")};
       },
       1, "does not exist"},
      {"unknown output extension",
       [](const TempDir &d) {
         // Status 2, like the option cases, rather than 1.
         return Arguments{GoodPng(d), d.File("out.gif")};
       },
       2, "unknown output extension '.gif'"},
      {"output without extension",
       [](const TempDir &d) {
         // The name has no dot, so the extension is empty and the message quotes it as ''.
         return Arguments{GoodClip(d), d.File("out")};
       },
       2, "unknown output extension ''"},
      {"PNG to video",
       [](const TempDir &d) {
         // A still picture cannot become a video.
         return Arguments{GoodPng(d), d.File("out.mkv")};
       },
       2, "a PNG INPUT gives a PNG or JPEG OUTPUT"},
      {"transparency into a JPEG",
       [](const TempDir &d) {
         // Four channels, with alpha that varies per pixel (see TextPicture), written as RGBA.
         WriteTestPng(d.File("in.png"), TextPicture(40, 30, 4, 0), PngKind::kRgba);
         return Arguments{d.File("in.png"), d.File("out.jpg")};
       },
       2, "out.jpg: a JPEG cannot hold INPUT's transparency (use .png)"},
      {"stream the container cannot hold",
       [](const TempDir &d) {
         // The message's stream #2 is the subtitles after video #0 and audio #1, which is the
         // order SideStreams adds them in.
         return Arguments{GoodClip(d, "in.mkv", VideoContainer::kMatroska, {true, true}),
                          d.File("out.avi")};
       },
       1, ".avi cannot hold subtitles (stream #2, subrip); use .mkv or .mp4, or --no-subtitles"},
      {"bitmap subtitles into .mp4",
       [](const TempDir &d) {
         ClipStreams streams(false, true);
         // DVB subtitles are bitmaps drawn by DvbLine, with no text to turn into another subtitle
         // format.
         streams.subtitleCodec = AV_CODEC_ID_DVB_SUBTITLE;
         return Arguments{GoodClip(d, "in.mkv", VideoContainer::kMatroska, streams),
                          d.File("out.mp4")};
       },
       1, "these subtitles are pictures, not text to convert; use .mkv, or --no-subtitles"},
      {"--crf into .avi",
       [](const TempDir &d) {
         return Arguments{"--crf", "20", GoodClip(d), d.File("out.avi")};
       },
       2, "--crf writes H.264 into a .mp4 or .mkv OUTPUT"},
      {"--crf into a PNG",
       [](const TempDir &d) {
         return Arguments{"--crf", "20", GoodClip(d), d.File("out.png")};
       },
       2, "--crf writes H.264 into a .mp4 or .mkv OUTPUT"},
      {"--preset into .avi",
       [](const TempDir &d) {
         return Arguments{"--preset", "fast", GoodClip(d), d.File("out.avi")};
       },
       2, "--preset sets the speed of H.264 in a .mp4 or .mkv OUTPUT"},
      {"--preset for a lossless output",
       [](const TempDir &d) {
         // A .mkv OUTPUT without --crf, which the expected message calls lossless.
         return Arguments{"--preset", "fast", GoodClip(d), d.File("out.mkv")};
       },
       2, "--preset sets the H.264 encoder's speed, and OUTPUT is lossless here; add --crf N"},
      {"--crf on an odd frame size",
       [](const TempDir &d) {
         // A single frame 47 pixels wide. The width is odd, so 4:2:0 chroma, halved in each
         // direction, cannot cover it.
         WriteTestClip(d.File("in.mkv"), VideoContainer::kMatroska, {TextPicture(47, 32, 3, 0)},
                       kFrameRate, {});
         return Arguments{"--crf", "20", d.File("in.mkv"), d.File("out.mp4")};
       },
       1, "--crf needs an even frame width and height for 4:2:0, and the video is 47x32"},
      {"--crf on a video with alpha",
       [](const TempDir &d) {
         // Four channels give the written clip alpha, through outputFormat.alpha in WriteTestClip.
         WriteTestClip(d.File("in.mkv"), VideoContainer::kMatroska, {TextPicture(48, 32, 4, 0)},
                       kFrameRate, {});
         return Arguments{"--crf", "20", d.File("in.mkv"), d.File("out.mkv")};
       },
       1, "--crf cannot keep the video's alpha channel"},
      {"--no-subtitles with a PNG",
       [](const TempDir &d) {
         return Arguments{"--no-subtitles", GoodPng(d), d.File("out.png")};
       },
       2, "--no-subtitles applies to a video OUTPUT"},
      {"write fails (PNG)",
       [](const TempDir &d) {
         // /dev/full opens but fails every write with ENOSPC. It lies outside the TempDir, so the
         // listing must still show only in.png.
         return Arguments{GoodPng(d), "/dev/full"};
       },
       1, "/dev/full: write failed: No space left on device"},
      {"write fails (video)",
       [](const TempDir &d) {
         return Arguments{GoodClip(d), "/dev/full"};
       },
       1, "/dev/full: write failed: No space left on device"},
      // Options
      {"malformed rect",
       [](const TempDir &d) {
         return Arguments{"--rect", "1,2,3", GoodPng(d), d.File("out.png")};
       },
       2, "--rect: expected X,Y,W,H (four integers), got '1,2,3'"},
      {"rect outside the frame",
       [](const TempDir &d) {
         // X is 40, one past the last column, 39.
         return Arguments{"--rect", "40,0,5,5", GoodPng(d), d.File("out.png")};
       },
       2, "--rect 40,0,5,5 has no pixel in the 40x30 frame (columns 0..39, rows 0..29)"},
      {"rect above the frame of a video",
       [](const TempDir &d) {
         // Rows -20..-1, all above row 0.
         return Arguments{"--rect", "0,-20,48,20", GoodClip(d), d.File("out.mkv")};
       },
       2, "--rect 0,-20,48,20 has no pixel in the 48x32 frame"},
      {"rect without width",
       [](const TempDir &d) {
         return Arguments{"--rect", "1,1,0,5", GoodPng(d), d.File("out.png")};
       },
       2, "--rect 1,1,0,5: its width and height must be 1 or more"},
      {"rect without height, OUTPUT already there",
       [](const TempDir &d) {
         WriteFileBytes(d.File("out.png"), "keep me");
         // The rect is refused before anything is written, so out.png keeps its "keep me".
         return Arguments{"--rect", "1,1,5,0", GoodPng(d), d.File("out.png")};
       },
       2, "--rect 1,1,5,0: its width and height must be 1 or more"},
      {"no rect",
       [](const TempDir &d) {
         // WithRectangle removes this marker and adds no --rect, so the run has no rectangle.
         return Arguments{"--no-rect", GoodPng(d), d.File("out.png")};
       },
       2, "no rectangle: give --rect X,Y,W,H"},
      {"frame with a video output",
       [](const TempDir &d) {
         return Arguments{"--frame", "1", GoodClip(d), d.File("out.mkv")};
       },
       2, "--frame picks the one frame written to a PNG OUTPUT"},
      {"frame of a picture",
       [](const TempDir &d) {
         return Arguments{"--frame", "1", GoodPng(d), d.File("out.png")};
       },
       2, "INPUT is a single picture"},
      {"frame past the end",
       [](const TempDir &d) {
         // Frames are counted from 0, so 6 is one past the last of six.
         return Arguments{"--frame", "6", GoodClip(d), d.File("out.png")};
       },
       1, "--frame 6 is past its last frame (6 frames)"},
      {"time past the end",
       [](const TempDir &d) {
         // The last frame starts at 5/25 = 0.200 s.
         return Arguments{"--time", "0.3", GoodClip(d), d.File("out.png")};
       },
       1, "--time 0.3 is past its last frame (at 0.200 s)"},
      {"time with a video output",
       [](const TempDir &d) {
         return Arguments{"--time", "0.1", GoodClip(d), d.File("out.mkv")};
       },
       2, "--time picks the one frame written to a PNG OUTPUT"},
      {"part of a video to a PNG",
       [](const TempDir &d) {
         return Arguments{"--from", "0.1", GoodClip(d), d.File("out.png")};
       },
       2, "--from chooses a part of a video OUTPUT; for a PNG use --frame or --time"},
      {"part past the end",
       [](const TempDir &d) {
         // "1:00" becomes 60 seconds in the message, while the clip lasts 0.240 s.
         return Arguments{"--from", "1:00", GoodClip(d), d.File("out.mkv")};
       },
       2, "--from 60 is past the end of INPUT (0.240 s)"},
      {"part between two frames",
       [](const TempDir &d) {
         // Frames start at 0.04 and 0.08 s, so none starts between 0.05 and 0.07.
         return Arguments{"--from", "0.05", "--to", "0.07", GoodClip(d), d.File("out.mkv")};
       },
       1, "no frame from --from 0.05 before --to 0.07"},
      {"search in a part past the end",
       [](const TempDir &d) {
         return Arguments{"--rect", "auto", "--from", "1:00", GoodClip(d), d.File("out.mkv")};
       },
       2, "--from 60 is past the end of INPUT (0.240 s)"},
      {"option given twice",
       [](const TempDir &d) {
         // WithRectangle sees a --rect here and adds none, so exactly the two given remain.
         return Arguments{"--rect",    "1,1,20,10", "--rect",
                          "2,2,20,10", GoodPng(d),  d.File("out.png")};
       },
       2, "--rect is given more than once"},
      {"preview of every area",
       [](const TempDir &d) {
         return Arguments{"--preview", "--rect", "all", GoodPng(d), d.File("out.png")};
       },
       2, "--preview shows one rectangle: give X,Y,W,H or auto"},
      {"unknown option",
       [](const TempDir &d) {
         return Arguments{"--fast", GoodPng(d), d.File("out.png")};
       },
       2, "unknown option '--fast'"},
      // Module
      {"missing module",
       [](const TempDir &d) {
         return Arguments{"--module", d.File("none.auf"), GoodPng(d), d.File("out.png")};
       },
       1, "cannot load module"},
      {"module that is no library",
       [](const TempDir &d) {
         WriteFileBytes(d.File("fake.auf"), "not a shared object");
         return Arguments{"--module", d.File("fake.auf"), GoodPng(d), d.File("out.png")};
       },
       1, "cannot load module"},
      {"module without GetFilterTable",
       [](const TempDir &d) {
         // A library built for these tests that lacks the export the command looks up.
         return Arguments{"--module", NoExportModulePath(), GoodPng(d), d.File("out.png")};
       },
       1, "has no GetFilterTable export"},
  };
  return cases;
}

// A run needs a rectangle: cases about something else get one that fits every
// picture here; "--no-rect" marks the case that has none.
Arguments WithRectangle(Arguments arguments) {
  // Matches only the exact argument "--no-rect". Erasing it means the run gets no rectangle at
  // all.
  const auto noRect = std::find(arguments.begin(), arguments.end(), "--no-rect");
  if (noRect != arguments.end()) {
    arguments.erase(noRect);
  } else if (std::find(arguments.begin(), arguments.end(), "--rect") == arguments.end()) {
    // Prepended, so the option comes before INPUT and OUTPUT. It covers columns 1..20 and rows
    // 1..10, inside the 40x30 PNG and the 48x32 clips.
    arguments.insert(arguments.begin(), {"--rect", "1,1,20,10"});
  }
  return arguments;
}

// All cases run in one test, each traced by its name. Each case gets a fresh TempDir, so no case
// sees another's files.
TEST(BadInput, OneLineErrorAndNothingLeftBehind) {
  for (const BadCase &c : BadCases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Arguments arguments = WithRectangle(c.setUp(dir));
    // The snapshot of names and bytes is taken after setUp and before the run. Anything the run
    // creates, removes or changes at the top level of the directory, whether an output or a
    // temporary file, shows up as a difference.
    const std::vector<std::string> before = dir.Listing();
    std::vector<std::string> contents;
    for (const std::string &name : before) contents.push_back(ReadFileBytes(dir.File(name)));

    const RunResult run = RunPelloran(arguments);
    ExpectOneLineError(run, c.exitCode, c.message);
    // Both listings are sorted, so any order of reading the directory compares equal.
    EXPECT_EQ(dir.Listing(), before);
    for (size_t index = 0; index < before.size(); ++index) {
      EXPECT_EQ(ReadFileBytes(dir.File(before[index])), contents[index])
          << before[index] << " changed";
    }
  }
}

// Run as an unprivileged user even when the tests run as root, whom
// permissions do not stop.
TEST(BadInput, PermissionDenied) {
  // Each case locks one path with `mode`, only after the snapshot is taken, and expects status 1
  // with `message`.
  const struct {
    const char *name;
    const char *lockedPath;  // made with `mode`
    mode_t mode;
    const char *output;
    const char *message;
  } cases[] = {
      {"unreadable input", "in.png", 0, "out.png", "in.png: cannot read: Permission denied"},
      {"unwritable output directory", "locked", 0555, "locked/out.png", "cannot create a file in"},
      {"unreadable output directory", "locked", 0, "locked/out.png",
       "locked/out.png: Permission denied"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // mkdtemp creates the directory with mode 0700. 0755 lets the unprivileged user reach the
    // input and the locked path.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string input = GoodPng(dir);
    if (std::string(c.lockedPath) == "locked") {
      ASSERT_EQ(::mkdir(dir.File("locked").c_str(), 0755), 0);
    }
    // Taken before locking, while every file and directory can still be read.
    const std::map<std::string, std::string> before = DirectoryContents(dir);
    // Mode 0 makes in.png unreadable, 0555 forbids creating files in "locked", and 0 forbids even
    // listing it.
    ASSERT_EQ(::chmod(dir.File(c.lockedPath).c_str(), c.mode), 0);

    // Under root, RunAs::kUnprivileged runs the command through setpriv as another user (see
    // CommandLine), so the modes apply.
    const RunResult run =
        RunPelloran({"--rect", "1,1,20,10", input, dir.File(c.output)}, RunAs::kUnprivileged);
    ExpectOneLineError(run, 1, c.message);
    // DirectoryContents walks the tree, so nothing may appear inside "locked" either.
    EXPECT_EQ(DirectoryContents(dir), before);
  }
}

}  // namespace
}  // namespace pelloran::cli_test
