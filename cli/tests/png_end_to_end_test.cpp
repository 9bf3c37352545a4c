// The built command on PNG pictures: its output must be FilterProc's result on
// the converted input, bit for bit, whatever colour type the file had.
#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <thread>
#include <vector>

#include "cli/media/png_io.h"
#include "cli/tests/cli_test_support.h"
#include "gtest/gtest.h"

namespace pelloran::cli_test {
namespace {

// The four numbers are x, y, width, height. On a 90x40 frame they reach past the edges and are cut
// to 2,2,88,38, since 90 - 2 = 88 and 40 - 2 = 38.
constexpr std::array<int, 4> kTextRect = {2, 2, 100, 46};

// Copies each RGB pixel into a four-channel image and adds an alpha that varies with position, so
// the test file holds many levels of transparency.
RgbImage WithAlpha(const RgbImage &image) {
  RgbImage withAlpha(image.width, image.height, 4);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const uint8_t *from = image.row(y) + x * 3;
      uint8_t *to = withAlpha.row(y) + x * 4;
      to[0] = from[0];
      to[1] = from[1];
      to[2] = from[2];
      // For example, pixel (2,1) gets 255 - (6 + 1) % 256 = 248, and pixel (0,0) stays at 255.
      to[3] = static_cast<uint8_t>(255 - (x * 3 + y) % 256);
    }
  }
  return withAlpha;
}

// Joins the four numbers with commas in their stored order, so {2,2,100,46} gives "2,2,100,46",
// the form that --rect takes and that the warnings repeat.
std::string RectArgument(const std::array<int, 4> &rect) {
  return std::to_string(rect[0]) + "," + std::to_string(rect[1]) + "," + std::to_string(rect[2]) +
         "," + std::to_string(rect[3]);
}

// One picture, the PNG colour type it is written with, and the command line and stderr that the
// run must give.
struct PngCase {
  const char *name;
  RgbImage picture;  // as the file's samples expand to 8-bit RGB(A)
  PngKind kind;
  std::array<int, 4> rect;
  bool preview;
  // Left empty, the run must write nothing at all to stderr.
  std::string warning = "";  // after "pelloran: warning: "
};

TEST(PngEndToEnd, OutputIsFilterProcOnTheConvertedInput) {
  // The 90x40 cases share this warning, because kTextRect fits only the 120x60 pictures.
  const std::string kClippedTextRect =
      "--rect 2,2,100,46 reaches past the 90x40 frame; using 2,2,88,38";
  const std::vector<PngCase> cases = {
      {"rgb", TextPicture(120, 60, 3, 0), PngKind::kRgb, kTextRect, false},
      {"rgb preview", TextPicture(120, 60, 3, 0), PngKind::kRgb, kTextRect, true},
      {"rgba", TextPicture(120, 60, 4, 0), PngKind::kRgba, kTextRect, false},
      {"interlaced", TextPicture(120, 60, 3, 1), PngKind::kRgbInterlaced, kTextRect, false},
      {"palette", FewColourPicture(90, 40, false), PngKind::kPalette, kTextRect, false,
       kClippedTextRect},
      {"grey", FewColourPicture(90, 40, true), PngKind::kGrey, kTextRect, false, kClippedTextRect},
      {"grey alpha", WithAlpha(FewColourPicture(90, 40, true)), PngKind::kGreyAlpha, kTextRect,
       false, kClippedTextRect},
      // The rectangle reaches past the frame's right and bottom edges.
      {"rect past the edges",
       TextPicture(120, 60, 3, 2),
       PngKind::kRgb,
       {30, 20, 1920, 1080},
       false,
       "--rect 30,20,1920,1080 reaches past the 120x60 frame; using 30,20,90,40"},
      {"rect past the edges, preview",
       TextPicture(120, 60, 3, 2),
       PngKind::kRgb,
       {-5, -5, 1920, 1080},
       true,
       "--rect -5,-5,1920,1080 reaches past the 120x60 frame; using 0,0,120,60"},
      // A preview says nothing of the text it finds or misses.
      {"tiny picture, preview", TextPicture(3, 2, 3, 0), PngKind::kRgb, {1, 1, 1, 1}, true, ""},
  };
  for (const PngCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh directory, so the listing check sees only that case's files.
    TempDir dir;
    WriteTestPng(dir.File("in.png"), c.picture, c.kind);
    // --quiet keeps the summary line off stderr, so stderr holds only the expected warning.
    std::vector<std::string> arguments{"--quiet", "--rect", RectArgument(c.rect)};
    if (c.preview) arguments.push_back("--preview");
    arguments.push_back(dir.File("in.png"));
    arguments.push_back(dir.File("out.png"));
    const RunResult run = RunPelloran(arguments);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, c.warning.empty() ? "" : "pelloran: warning: " + c.warning + "\n");
    // Exactly the input and the output: the run leaves no other file behind.
    EXPECT_EQ(dir.Listing(), (std::vector<std::string>{"in.png", "out.png"}));

    // The unclipped rectangle goes to FilterDirectly, which must then agree with the command's
    // clipped result.
    const RgbImage expected = FilterDirectly(c.picture, c.rect, c.preview);
    const RgbImage output = ReadPngFile(dir.File("out.png"));
    EXPECT_TRUE(SameImage(expected, output));
    // The comparison means something only where the filter did change pixels.
    EXPECT_NE(expected.samples, c.picture.samples);
  }
}

TEST(PngEndToEnd, TextIsErasedAndNothingElseChanges) {
  TempDir dir;
  const RgbImage text = TextPicture(80, 40, 3, 0);
  WriteTestPng(dir.File("in.png"), text, PngKind::kRgb);
  // The rectangle covers the first line only: everything outside it stays bit for bit.
  const RunResult run =
      RunPelloran({"--rect", "1,1,60,10", dir.File("in.png"), dir.File("out.png")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const RgbImage output = ReadPngFile(dir.File("out.png"));
  int changedInside = 0;
  for (int y = 0; y < text.height; ++y) {
    for (int x = 0; x < text.width; ++x) {
      // The rectangle 1,1,60,10 covers columns 1 through 60 and rows 1 through 10, hence x < 1 +
      // 60 and y < 1 + 10.
      const bool inside = x >= 1 && x < 61 && y >= 1 && y < 11;
      for (int c = 0; c < 3; ++c) {
        const bool changed = output.row(y)[x * 3 + c] != text.row(y)[x * 3 + c];
        if (!inside) {
          // This stops at the first changed sample outside the rectangle and names its position.
          ASSERT_FALSE(changed) << "column " << x << ", row " << y;
        }
        // Counts changed channel samples, not pixels. The check below only needs this to be
        // nonzero.
        changedInside += changed ? 1 : 0;
      }
    }
  }
  EXPECT_GT(changedInside, 0);
}

// Stripes that stay the same along every down-right diagonal, with no black:
// no pixel is text, however far its run goes. Runs that reach the frame's
// edge meet the buffers' spare pixels, which must not end them as a shadow.
TEST(PngEndToEnd, TheFrameEdgeInventsNoText) {
  TempDir dir;
  RgbImage stripes(40, 30, 3);
  for (int y = 0; y < stripes.height; ++y) {
    for (int x = 0; x < stripes.width; ++x) {
      // Adding 64 keeps x - y non-negative (its smallest value here is -29), and the stripe
      // depends only on x - y. So (0,0) and (5,5) get stripe 0, and (3,0) gets stripe 3.
      const int stripe = (x - y + 64) % 8;
      uint8_t *pixel = stripes.row(y) + x * 3;
      // Red spans 40 to 215 and green spans 200 down to 60 over the eight stripes, so no pixel is
      // black or white.
      pixel[0] = static_cast<uint8_t>(40 + stripe * 25);
      pixel[1] = static_cast<uint8_t>(200 - stripe * 20);
      pixel[2] = 90;
    }
  }
  WriteTestPng(dir.File("in.png"), stripes, PngKind::kRgb);
  // The rectangle is clipped to the 40x30 frame, so nearly every run reaches an edge.
  const RunResult run =
      RunPelloran({"--rect", "1,1,1920,1080", dir.File("in.png"), dir.File("out.png")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The output must be bit for bit identical: any repaint at all fails the test.
  EXPECT_TRUE(SameImage(stripes, ReadPngFile(dir.File("out.png"))));
}

TEST(PngEndToEnd, ColourAndTextChunksAreKept) {
  TempDir dir;
  PngMetadata metadata;
  metadata.gamma = 45455;
  metadata.physical = std::vector<uint32_t>{2835, 2835, 1};
  metadata.texts.push_back({PNG_TEXT_COMPRESSION_NONE, "Title", "a test picture", "", ""});
  FILE *file = std::fopen(dir.File("in.png").c_str(), "wb");
  ASSERT_NE(file, nullptr);
  // WritePng is called directly because these chunks have to go into the input file.
  WritePng(file, TextPicture(40, 30, 3, 0), metadata, "in.png");
  std::fclose(file);

  const RunResult run =
      RunPelloran({"--rect", "1,1,30,20", dir.File("in.png"), dir.File("out.png")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  file = std::fopen(dir.File("out.png").c_str(), "rb");
  ASSERT_NE(file, nullptr);
  const PngPicture output = ReadPng(file, "out.png");
  std::fclose(file);
  // The chunk values read from the output must equal the ones written to the input.
  EXPECT_EQ(output.metadata.gamma, metadata.gamma);
  EXPECT_EQ(output.metadata.physical, metadata.physical);
  ASSERT_EQ(output.metadata.texts.size(), 1u);
  EXPECT_EQ(output.metadata.texts[0].key, "Title");
  EXPECT_EQ(output.metadata.texts[0].text, "a test picture");
}

// With --overwrite the link must stay a link, and the file it points to gets the new content while
// keeping its permission bits.
TEST(PngEndToEnd, OverwriteReplacesTheFileThroughASymbolicLink) {
  TempDir dir;
  const RgbImage picture = TextPicture(64, 40, 3, 0);
  WriteTestPng(dir.File("in.png"), picture, PngKind::kRgb);
  WriteFileBytes(dir.File("old.png"), "previous content");
  ASSERT_EQ(::chmod(dir.File("old.png").c_str(), 0640), 0);
  // The link target is relative, so it resolves inside the temporary directory.
  ASSERT_EQ(::symlink("old.png", dir.File("link.png").c_str()), 0);

  const RunResult run = RunPelloran(
      {"--rect", RectArgument(kTextRect), "--overwrite", dir.File("in.png"), dir.File("link.png")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  struct stat link;
  ASSERT_EQ(::lstat(dir.File("link.png").c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode)) << "the link was replaced by a file";
  struct stat target;
  ASSERT_EQ(::stat(dir.File("old.png").c_str(), &target), 0);
  EXPECT_EQ(target.st_mode & 0777, 0640u);
  EXPECT_TRUE(
      SameImage(FilterDirectly(picture, kTextRect, false), ReadPngFile(dir.File("old.png"))));
  // No extra file is created next to the link or the target.
  EXPECT_EQ(dir.Listing(), (std::vector<std::string>{"in.png", "link.png", "old.png"}));
}

TEST(PngEndToEnd, APipeIsWrittenInPlace) {
  TempDir dir;
  const RgbImage picture = TextPicture(64, 40, 3, 0);
  WriteTestPng(dir.File("in.png"), picture, PngKind::kRgb);
  ASSERT_EQ(::mkfifo(dir.File("pipe").c_str(), 0600), 0);
  std::string received;
  // Opening a FIFO for writing blocks until a reader opens it, so the reader must already be
  // running before the command starts.
  std::thread reader([&]() { received = ReadFileBytes(dir.File("pipe")); });
  const RunResult run =
      RunPelloran({"--rect", RectArgument(kTextRect), dir.File("in.png"), dir.File("pipe")});
  // Had the command failed before opening the pipe, the reader would wait forever.
  const int release = ::open(dir.File("pipe").c_str(), O_WRONLY | O_NONBLOCK);
  // A non-blocking write open of a FIFO fails when no reader has it open. If the reader is still
  // waiting, this open and close give it end of file, so the join below cannot hang.
  if (release >= 0) ::close(release);
  reader.join();
  ASSERT_EQ(run.exitCode, 0) << run.err;
  struct stat pipe;
  ASSERT_EQ(::stat(dir.File("pipe").c_str(), &pipe), 0);
  // The pipe must still be a FIFO and must not have been replaced by a regular file.
  EXPECT_TRUE(S_ISFIFO(pipe.st_mode));
  // The bytes are stored in a file so that the usual PNG reader can decode them.
  WriteFileBytes(dir.File("received.png"), received);
  EXPECT_TRUE(
      SameImage(FilterDirectly(picture, kTextRect, false), ReadPngFile(dir.File("received.png"))));
}

// Writing to a character device needs no --overwrite, and the device must still be a character
// device afterwards.
TEST(PngEndToEnd, DevNullTakesTheOutputWithoutOverwrite) {
  TempDir dir;
  WriteTestPng(dir.File("in.png"), TextPicture(32, 24, 3, 0), PngKind::kRgb);
  const RunResult run = RunPelloran({"--rect", "1,1,8,8", dir.File("in.png"), "/dev/null"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  struct stat null;
  ASSERT_EQ(::stat("/dev/null", &null), 0);
  EXPECT_TRUE(S_ISCHR(null.st_mode));
}

}  // namespace
}  // namespace pelloran::cli_test

namespace pelloran::cli_test {
namespace {

// Peak signal-to-noise ratio in decibels over every sample. Both images must have the same number
// of samples.
double Psnr(const RgbImage &a, const RgbImage &b) {
  double squares = 0;
  for (size_t index = 0; index < a.samples.size(); ++index) {
    const double difference = static_cast<double>(a.samples[index]) - b.samples[index];
    squares += difference * difference;
  }
  const double mean = squares / static_cast<double>(a.samples.size());
  // Identical images give 99 instead of an infinite value. If every sample differs by 1, the mean
  // is 1 and the result is 10 * log10(65025), about 48.1.
  return mean == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mean);
}

// A .jpg OUTPUT is the same erased picture as the .png, as a JPEG close
// enough to it that a screenshot stays a screenshot; from a picture and from
// one frame of a video alike.
TEST(JpegOutput, IsTheErasedPictureAtHighQuality) {
  TempDir dir;
  const RgbImage text = TextPicture(96, 48, 3, 0);
  WriteTestPng(dir.File("in.png"), text, PngKind::kRgb);
  // Frame 1 differs from frame 0, so the "--frame 1" case shows that the chosen frame is the one
  // written.
  std::vector<RgbImage> frames{TextPicture(96, 48, 3, 0), TextPicture(96, 48, 3, 1)};
  WriteTestClip(dir.File("in.mkv"), VideoContainer::kMatroska, frames, AVRational{25, 1},
                ClipStreams{});
  const struct {
    const char *input;
    const char *frame;
    const char *jpeg;
  } cases[] = {{"in.png", "0", "out.jpg"}, {"in.mkv", "1", "OUT.JPEG"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.input);
    const std::vector<std::string> common{"--rect", "1,1,90,40", "--frame", c.frame,
                                          dir.File(c.input)};
    // The two runs differ only in their output path, so the JPEG can be compared against the PNG
    // result of the same erase.
    std::vector<std::string> png = common, jpeg = common;
    png.push_back(dir.File("out.png"));
    jpeg.push_back(dir.File(c.jpeg));
    ASSERT_EQ(RunPelloran(png).exitCode, 0);
    const RunResult run = RunPelloran(jpeg);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;
    // Every JPEG starts with the start-of-image marker.
    EXPECT_EQ(ReadFileBytes(dir.File(c.jpeg)).substr(0, 3), "\xFF\xD8\xFF");
    const DecodedClip decoded = ReadClip(dir.File(c.jpeg));
    ASSERT_EQ(decoded.frames.size(), 1u);
    const RgbImage erased = ReadPngFile(dir.File("out.png"));
    // Above 38 dB counts as close to the lossless erased picture.
    EXPECT_GT(Psnr(erased, decoded.frames[0]), 38.0);
    // The JPEG must be at least 3 dB further from the unerased picture than from the erased one,
    // so the erase survives compression.
    EXPECT_LT(Psnr(text, decoded.frames[0]), Psnr(erased, decoded.frames[0]) - 3);
    ::unlink(dir.File("out.png").c_str());
  }
}

}  // namespace
}  // namespace pelloran::cli_test
