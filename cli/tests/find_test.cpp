// --find, --rect auto and --rect all: the areas found in generated pictures and
// clips must hold every text and shadow pixel and reach at most the margin
// beyond them; natural specks, a frame without text and a log that shows up
// late must not fool the search.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cli/tests/cli_test_support.h"
#include "gtest/gtest.h"
#include "tools/sample/scene.h"

namespace pelloran::cli_test {
namespace {

constexpr int kMargin = 4;  // --find's default

struct Rect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // half-open
  bool operator==(const Rect &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Rect &rect) {
  return out << rect.x0 << "," << rect.y0 << "," << rect.x1 - rect.x0 << "," << rect.y1 - rect.y0;
}

// kLetterbox: the noise with a black band over its last quarter, whose edge
// the module's rule marks as a glyph with its shadow.
enum class Background { kNoise, kFlat, kLetterbox };

struct Log {
  int x, y;
  std::vector<std::string> lines;
  sample::Colour colour;
};

// A speck that touches a glyph's shadow belongs to the text as far as the
// module can tell; the backgrounds keep this far from the logs.
constexpr int kSpeckClearance = 4;

bool NearLog(int x, int y, const std::vector<Log> &logs) {
  for (const Log &log : logs) {
    size_t longest = 0;
    for (const std::string &line : log.lines) longest = std::max(longest, line.size());
    const int right = log.x + sample::TextAdvance(static_cast<int>(longest), 1) + 1;
    const int bottom = log.y + static_cast<int>(log.lines.size()) * sample::LineHeight(1) + 1;
    if (x >= log.x - kSpeckClearance && x < right + kSpeckClearance &&
        y >= log.y - kSpeckClearance && y < bottom + kSpeckClearance) {
      return true;
    }
  }
  return false;
}

// A photo-like background: the noisy gradient with pure-black specks and short
// dark strokes, as stars and crevices give, which the module marks now and
// then (about 0.02 % of the pixels, twice what photos give).
RgbImage BackgroundPicture(int w, int h, Background kind, int frame,
                           const std::vector<Log> &logs = {}) {
  RgbImage image(w, h, 3);
  if (kind == Background::kFlat) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        uint8_t *pixel = image.row(y) + x * 3;
        pixel[0] = 70;
        pixel[1] = 110;
        pixel[2] = 150;
      }
    }
    return image;
  }
  sample::DrawBackground(image, frame, 11);
  std::mt19937 random(static_cast<uint32_t>(frame * 7 + 1));
  const int specks = w * h / 5000;
  for (int speck = 0; speck < specks; ++speck) {
    const int x = static_cast<int>(random() % static_cast<uint32_t>(w));
    const int y = static_cast<int>(random() % static_cast<uint32_t>(h));
    const int length = speck % 4 == 0 ? 2 : 1;  // now and then a thin dark edge
    if (NearLog(x, y, logs)) continue;
    for (int step = 0; step < length && x + step < w; ++step) {
      std::fill_n(image.row(y) + (x + step) * 3, 3, uint8_t{0});
    }
  }
  if (kind == Background::kLetterbox) {
    for (int y = h - h / 4; y < h; ++y) std::fill_n(image.row(y), image.rowBytes(), uint8_t{0});
  }
  return image;
}

// Draws `log` into `image` and returns the box of the pixels it changed: its
// text and shadow, clipped to the picture.
Rect DrawLog(RgbImage &image, const Log &log) {
  const RgbImage before = image;
  for (size_t line = 0; line < log.lines.size(); ++line) {
    sample::DrawShadowedText(image, log.x, log.y + static_cast<int>(line) * sample::LineHeight(1),
                             log.lines[line], log.colour, 1);
  }
  Rect box{image.width, image.height, 0, 0};
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      if (std::equal(image.row(y) + x * 3, image.row(y) + x * 3 + 3, before.row(y) + x * 3)) {
        continue;
      }
      box = Rect{std::min(box.x0, x), std::min(box.y0, y), std::max(box.x1, x + 1),
                 std::max(box.y1, y + 1)};
    }
  }
  return box;
}

std::vector<Rect> ParseAreas(const std::string &out) {
  std::vector<Rect> areas;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    int x = 0, y = 0, w = 0, h = 0;
    char comma[3];
    std::istringstream fields(line);
    fields >> x >> comma[0] >> y >> comma[1] >> w >> comma[2] >> h;
    EXPECT_FALSE(fields.fail()) << "not X,Y,W,H: " << line;
    areas.push_back(Rect{x, y, x + w, y + h});
  }
  return areas;
}

// The area holds the tight box and reaches at most `reach` (the margin) beyond it.
void ExpectFits(const Rect &found, const Rect &tight, int w, int h, int reach = kMargin) {
  const Rect loosest{std::max(0, tight.x0 - reach), std::max(0, tight.y0 - reach),
                     std::min(w, tight.x1 + reach), std::min(h, tight.y1 + reach)};
  EXPECT_TRUE(found.x0 <= tight.x0 && found.y0 <= tight.y0 && found.x1 >= tight.x1 &&
              found.y1 >= tight.y1)
      << "found " << found << " misses text of " << tight;
  EXPECT_TRUE(found.x0 >= loosest.x0 && found.y0 >= loosest.y0 && found.x1 <= loosest.x1 &&
              found.y1 <= loosest.y1)
      << "found " << found << " reaches past " << loosest;
}

const Log kChatLog{
    20, 16, {"[12:04] PLAYER ONE JOINED", "[12:05] HP 100  MP 42", "> GG"}, {250, 250, 250}};
const Log kScoreLog{200, 150, {"SCORE 3 - 1", "TIME 04:12"}, {250, 220, 60}};

TEST(FindText, AreasHoldTheTextAndAtMostTheMargin) {
  constexpr int kW = 320, kH = 200;
  const struct {
    const char *name;
    Background background;
    std::vector<Log> logs;
  } cases[] = {
      {"one log over noise", Background::kNoise, {kChatLog}},
      {"two logs over noise", Background::kNoise, {kChatLog, kScoreLog}},
      {"one log over flat colour", Background::kFlat, {kChatLog}},
      {"two logs over flat colour", Background::kFlat, {kChatLog, kScoreLog}},
      {"one log above a letterbox band", Background::kLetterbox, {kChatLog}},
      // Text and shadow on the first and last columns and rows.
      {"text at the edges",
       Background::kNoise,
       {Log{kW - sample::TextAdvance(12, 1), kH - 8, {"BOTTOM RIGHT"}, {120, 255, 120}},
        Log{0, 0, {"TOP LEFT"}, {255, 255, 255}}}},
  };
  for (const auto &testCase : cases) {
    SCOPED_TRACE(testCase.name);
    TempDir dir;
    RgbImage picture = BackgroundPicture(kW, kH, testCase.background, 0, testCase.logs);
    std::vector<Rect> tight;
    for (const Log &log : testCase.logs) tight.push_back(DrawLog(picture, log));
    WriteTestPng(dir.File("in.png"), picture, PngKind::kRgb);

    const RunResult run = RunPelloran({"--find", dir.File("in.png")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<Rect> areas = ParseAreas(run.out);
    ASSERT_EQ(areas.size(), testCase.logs.size()) << run.out << run.err;
    EXPECT_NE(run.err.find("1 frame looked at, 1 with text"), std::string::npos) << run.err;
    // The largest first: the logs are listed largest first.
    for (size_t index = 0; index < areas.size(); ++index) {
      ExpectFits(areas[index], tight[index], kW, kH);
    }
  }
}

// A frame wider than the module's track bars reach (1920): the search still
// covers the whole picture and prints the text's true coordinates.
TEST(FindText, FindsTextPastTheTrackBarsMaxima) {
  constexpr int kW = 2100, kH = 64;
  TempDir dir;
  RgbImage picture = BackgroundPicture(kW, kH, Background::kFlat, 0);
  const Rect tight = DrawLog(picture, Log{1990, 20, {"FAR RIGHT"}, {255, 255, 255}});
  WriteTestPng(dir.File("in.png"), picture, PngKind::kRgb);
  const RunResult run = RunPelloran({"--find", "--margin", "0", dir.File("in.png")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(ParseAreas(run.out), std::vector<Rect>{tight}) << run.out;
}

// Boxes 8 pixels apart or closer are one log; farther apart they stay two
// unless their margins would overlap, so that --rect all never erases a pixel twice.
TEST(FindText, NearBoxesMergeAndPaddedBoxesNeverOverlap) {
  constexpr int kW = 200, kH = 80;
  const struct {
    const char *name;
    int gap;  // rows between the upper log's shadow and the lower log's ink
    const char *margin;
    size_t areas;
  } cases[] = {
      {"12 apart: one log", 12, "0", 1},
      {"14 apart, no margin: two", 14, "0", 2},
      {"14 apart, margins overlap: one", 14, "8", 1},
      {"14 apart, margins touch: two", 14, "7", 2},
  };
  for (const auto &testCase : cases) {
    SCOPED_TRACE(testCase.name);
    TempDir dir;
    RgbImage picture = BackgroundPicture(kW, kH, Background::kFlat, 0);
    const Rect upper = DrawLog(picture, Log{10, 10, {"UPPER LINE"}, {255, 255, 255}});
    const Rect lower =
        DrawLog(picture, Log{10, upper.y1 + testCase.gap, {"LOWER"}, {255, 200, 80}});
    WriteTestPng(dir.File("in.png"), picture, PngKind::kRgb);
    const RunResult run = RunPelloran({"--find", "--margin", testCase.margin, dir.File("in.png")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<Rect> areas = ParseAreas(run.out);
    ASSERT_EQ(areas.size(), testCase.areas) << run.out;
    const int margin = std::stoi(testCase.margin);
    if (areas.size() == 1) {
      EXPECT_EQ(areas[0],
                (Rect{upper.x0 - margin, upper.y0 - margin, upper.x1 + margin, lower.y1 + margin}));
    } else {
      EXPECT_LE(areas[0].y1, areas[1].y0) << "areas overlap";
    }
  }
}

TEST(FindText, NoTextExitsThreeWithOneLine) {
  TempDir dir;
  WriteTestPng(dir.File("in.png"), BackgroundPicture(160, 120, Background::kNoise, 0),
               PngKind::kRgb);
  for (const std::vector<std::string> &arguments :
       {std::vector<std::string>{"--find", dir.File("in.png"), dir.File("seen.png")},
        std::vector<std::string>{"--rect", "auto", dir.File("in.png"), dir.File("out.png")}}) {
    const RunResult run = RunPelloran(arguments);
    ExpectOneLineError(run, 3, "no text found (1 frame looked at");
    EXPECT_EQ(dir.Listing(), std::vector<std::string>{"in.png"});
  }
}

// The picture of what --find saw is checked before the search, as OUTPUT is.
TEST(FindText, PictureIsCheckedFirst) {
  TempDir dir;
  RgbImage picture = BackgroundPicture(160, 80, Background::kFlat, 0);
  DrawLog(picture, Log{10, 10, {"TEXT"}, {255, 255, 255}});
  WriteTestPng(dir.File("in.png"), picture, PngKind::kRgb);
  WriteFileBytes(dir.File("old.png"), "kept");
  const struct {
    const char *picture;
    int exitCode;
    const char *message;
  } cases[] = {
      {"seen.jpg", 2, "the picture of what --find saw is a .png"},
      {"old.png", 1, "already exists (use --overwrite to replace it)"},
      {"in.png", 1, "is the same file as INPUT"},
  };
  for (const auto &testCase : cases) {
    SCOPED_TRACE(testCase.picture);
    const RunResult run = RunPelloran({"--find", dir.File("in.png"), dir.File(testCase.picture)});
    ExpectOneLineError(run, testCase.exitCode, testCase.message);
    EXPECT_EQ(dir.Listing(), (std::vector<std::string>{"in.png", "old.png"}));
    EXPECT_EQ(ReadFileBytes(dir.File("old.png")), "kept");
  }
}

// A clip whose log shows only in its second half, over a moving background
// with specks that change from frame to frame: the search seeks through it.
TEST(FindText, FindsALogShownInTheSecondHalfOfAClip) {
  constexpr int kW = 256, kH = 160, kFrames = 40;
  TempDir dir;
  std::vector<RgbImage> frames;
  Rect tight;
  for (int frame = 0; frame < kFrames; ++frame) {
    frames.push_back(BackgroundPicture(kW, kH, Background::kNoise, frame, {kChatLog}));
    if (frame >= kFrames / 2) tight = DrawLog(frames.back(), kChatLog);
  }
  WriteTestClip(dir.File("in.mkv"), VideoContainer::kMatroska, frames, AVRational{25, 1},
                ClipStreams{});
  const RunResult run = RunPelloran({"--find", dir.File("in.mkv"), dir.File("seen.png")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::vector<Rect> areas = ParseAreas(run.out);
  ASSERT_EQ(areas.size(), 1u) << run.out << run.err;
  ExpectFits(areas[0], tight, kW, kH);
  EXPECT_NE(run.err.find("40 frames looked at, 20 with text"), std::string::npos) << run.err;

  // The picture shows a frame with the log, its marks tinted and the area outlined.
  const RgbImage seen = ReadPngFile(dir.File("seen.png"));
  ASSERT_EQ(seen.width, kW);
  ASSERT_EQ(seen.height, kH);
  const uint8_t *corner = seen.row(areas[0].y0) + areas[0].x0 * 3;
  EXPECT_TRUE(corner[0] == 0 && corner[2] == 0 && (corner[1] == 0 || corner[1] == 255));
  int tinted = 0;
  for (int y = tight.y0; y < tight.y1; ++y) {
    for (int x = tight.x0; x < tight.x1; ++x) {
      const uint8_t *pixel = seen.row(y) + x * 3;
      tinted += pixel[0] >= 128 && pixel[2] >= 128 && pixel[1] <= 128 ? 1 : 0;
    }
  }
  EXPECT_GT(tinted, 100);

  // --rect auto with --from or --to looks in that part of the clip only.
  const RunResult firstHalf =
      RunPelloran({"--rect", "auto", "--to", "0.8", dir.File("in.mkv"), dir.File("first.mkv")});
  ExpectOneLineError(firstHalf, 3, "no text found (20 frames looked at, 0 with text)");
  const RunResult secondHalf =
      RunPelloran({"--rect", "auto", "--from", "0.8", dir.File("in.mkv"), dir.File("second.mkv")});
  ASSERT_EQ(secondHalf.exitCode, 0) << secondHalf.err;
  std::ostringstream chosen;
  chosen << "--rect auto: " << areas[0];
  EXPECT_NE(secondHalf.err.find(chosen.str()), std::string::npos) << secondHalf.err;
}

// --rect auto erases as --rect with the largest area does; --rect all as
// erasing each area in turn.
TEST(FindText, AutoAndAllEraseTheFoundAreas) {
  constexpr int kW = 320, kH = 200;
  TempDir dir;
  RgbImage picture = BackgroundPicture(kW, kH, Background::kNoise, 0, {kChatLog, kScoreLog});
  DrawLog(picture, kChatLog);
  DrawLog(picture, kScoreLog);
  WriteTestPng(dir.File("in.png"), picture, PngKind::kRgb);
  const RunResult find = RunPelloran({"--find", dir.File("in.png")});
  const std::vector<Rect> areas = ParseAreas(find.out);
  ASSERT_EQ(areas.size(), 2u) << find.err;
  const auto asArray = [](const Rect &r) {
    return std::array<int, 4>{r.x0, r.y0, r.x1 - r.x0, r.y1 - r.y0};
  };

  const RunResult autoRun = RunPelloran({"--rect", "auto", dir.File("in.png"), dir.File("a.png")});
  ASSERT_EQ(autoRun.exitCode, 0) << autoRun.err;
  std::ostringstream chosen;
  chosen << "--rect auto: " << areas[0];
  EXPECT_NE(autoRun.err.find(chosen.str()), std::string::npos) << autoRun.err;
  EXPECT_TRUE(
      SameImage(FilterDirectly(picture, asArray(areas[0]), false), ReadPngFile(dir.File("a.png"))));

  const RunResult allRun = RunPelloran({"--rect", "all", dir.File("in.png"), dir.File("b.png")});
  ASSERT_EQ(allRun.exitCode, 0) << allRun.err;
  const RgbImage erasedBoth = ReadPngFile(dir.File("b.png"));
  // Each area erased as on its own; nothing else changed.
  const RgbImage first = FilterDirectly(picture, asArray(areas[0]), false);
  const RgbImage second = FilterDirectly(picture, asArray(areas[1]), false);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      const auto inside = [&](const Rect &r) {
        return x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1;
      };
      const RgbImage &expected = inside(areas[1]) ? second : first;
      ASSERT_TRUE(std::equal(erasedBoth.row(y) + x * 3, erasedBoth.row(y) + x * 3 + 3,
                             expected.row(y) + x * 3))
          << "pixel " << x << "," << y;
    }
  }
}

// An ordinary H.264 4:2:0 recording: the search goes through the same
// tolerant detection as erasing, and says so.
TEST(FindText, FindsTheLogInAnH264Recording) {
  constexpr int kW = 320, kH = 200, kFrames = 24;
  TempDir dir;
  std::vector<RgbImage> frames;
  Rect tight;
  for (int frame = 0; frame < kFrames; ++frame) {
    frames.push_back(BackgroundPicture(kW, kH, Background::kNoise, frame, {kChatLog, kScoreLog}));
    tight = DrawLog(frames.back(), kChatLog);
    DrawLog(frames.back(), kScoreLog);
  }
  WriteH264Clip(dir.File("in.mp4"), VideoContainer::kMp4, frames, AVRational{25, 1}, YuvColours{},
                ClipStreams{});
  const RunResult run = RunPelloran({"--find", dir.File("in.mp4")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.err.find("tolerant detection"), std::string::npos) << run.err;
  const std::vector<Rect> areas = ParseAreas(run.out);
  ASSERT_EQ(areas.size(), 2u) << run.out << run.err;
  ExpectFits(areas[0], tight, kW, kH);
}

// A chat log that scrolls smoothly, a pixel a frame, inside its window, as
// recorded games show it, new lines coming in from below: the frames looked
// at see its glyphs on other pixels each time, yet it is one area that covers
// where its text goes in all of them; a log that stands still is found beside it.
TEST(FindText, FindsALogThatScrollsSmoothly) {
  // Twice the frames a search looks at: those it looks at lie two apart.
  constexpr int kW = 256, kH = 160, kFrames = 240;
  const int lineHeight = sample::LineHeight(1);
  std::vector<std::string> chat;
  for (int line = 0; line < kFrames / lineHeight + 4; ++line) {
    chat.push_back("[12:" + std::to_string(10 + line) + "] PLAYER " + std::to_string(line % 7) +
                   (line % 3 == 0 ? ": GG WP" : ": READY"));
  }
  const Log scrolling{16, 90, chat, {250, 250, 120}};
  // The window shows three lines; the log enters from below it and leaves at its top.
  const Log window{scrolling.x, scrolling.y, {chat.begin(), chat.begin() + 3}, scrolling.colour};
  const Rect inside{scrolling.x - 2, scrolling.y, 168, scrolling.y + 3 * lineHeight};
  const Log still{180, 20, {"SCORE 3 - 1", "TIME 04:12"}, {250, 220, 60}};
  TempDir dir;
  std::vector<RgbImage> frames;
  Rect scrollingBox{kW, kH, 0, 0}, stillBox;
  for (int frame = 0; frame < kFrames; ++frame) {
    RgbImage picture = BackgroundPicture(kW, kH, Background::kNoise, frame, {window, still});
    RgbImage withLog = picture;
    Log moved = scrolling;
    moved.y = inside.y1 - frame;
    for (size_t line = 0; line < chat.size(); ++line) {
      const int y = moved.y + static_cast<int>(line) * lineHeight;
      if (y + lineHeight < inside.y0 || y > inside.y1) continue;
      // Lines that start a few pixels apart, as a proportional font sets
      // them: their letters' columns do not line up from line to line.
      const int indent = static_cast<int>(line) * 7 % 6;
      sample::DrawShadowedText(withLog, moved.x + indent, y, chat[line], moved.colour, 1);
    }
    for (int y = inside.y0; y < inside.y1; ++y) {
      for (int x = inside.x0; x < inside.x1; ++x) {
        if (std::equal(withLog.row(y) + x * 3, withLog.row(y) + x * 3 + 3, picture.row(y) + x * 3))
          continue;
        std::copy_n(withLog.row(y) + x * 3, 3, picture.row(y) + x * 3);
        scrollingBox = Rect{std::min(scrollingBox.x0, x), std::min(scrollingBox.y0, y),
                            std::max(scrollingBox.x1, x + 1), std::max(scrollingBox.y1, y + 1)};
      }
    }
    stillBox = DrawLog(picture, still);
    frames.push_back(std::move(picture));
  }
  WriteH264Clip(dir.File("in.mp4"), VideoContainer::kMp4, frames, AVRational{25, 1}, YuvColours{},
                ClipStreams{});
  WriteTestClip(dir.File("in.mkv"), VideoContainer::kMatroska, frames, AVRational{25, 1},
                ClipStreams{});
  for (const char *clip : {"in.mp4", "in.mkv"}) {
    SCOPED_TRACE(clip);
    const RunResult run = RunPelloran({"--find", dir.File(clip)});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::vector<Rect> areas = ParseAreas(run.out);
    ASSERT_EQ(areas.size(), 2u) << run.out << run.err;
    if (areas[0].x0 > areas[1].x0) std::swap(areas[0], areas[1]);  // the scrolling log first
    // The lines the window cuts leave marks a little past the text's own
    // pixels, on lossy frames the ghosts of that text the codec leaves above
    // the window too.
    ExpectFits(areas[0], scrollingBox, kW, kH, kMargin + lineHeight);
    ExpectFits(areas[1], stillBox, kW, kH);
  }
}

// A dark scene with thin bright curves and small highlights, as rims, wires
// and reflections are: after a lossy codec the module marks pieces of them
// as glyphs with their shadows.
RgbImage HighlightsPicture(int w, int h, uint32_t seed) {
  RgbImage image(w, h, 3);
  std::mt19937 random(seed);
  std::normal_distribution<double> noise(0, 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const double level = 30 + 20 * std::sin(x / 37.0 + seed) + 15 * std::cos(y / 23.0);
      uint8_t *pixel = image.row(y) + x * 3;
      const double tint[3] = {1.0, 0.8, 0.7};
      for (int c = 0; c < 3; ++c) {
        pixel[c] = static_cast<uint8_t>(std::clamp(level * tint[c] + noise(random), 0.0, 255.0));
      }
    }
  }
  const auto uniform = [&](int low, int high) {
    return low + static_cast<int>(random() % static_cast<uint32_t>(high - low));
  };
  const auto paint = [&](int x, int y) {
    if (x < 0 || y < 0 || x >= w || y >= h) return;
    uint8_t *pixel = image.row(y) + x * 3;
    pixel[0] = 240;
    pixel[1] = 235;
    pixel[2] = 220;
  };
  for (int arc = 0; arc < 8; ++arc) {
    const int cx = uniform(30, w - 30), cy = uniform(30, h - 30), radius = uniform(8, 30);
    const double start = uniform(0, 360) * M_PI / 180, span = uniform(120, 240) * M_PI / 180;
    const double thickness = uniform(1, 3);
    for (int y = cy - radius - 2; y <= cy + radius + 2; ++y) {
      for (int x = cx - radius - 2; x <= cx + radius + 2; ++x) {
        const double distance = std::hypot(x - cx, y - cy);
        if (distance > radius || distance <= radius - thickness) continue;
        const double angle = std::fmod(std::atan2(y - cy, x - cx) - start + 4 * M_PI, 2 * M_PI);
        if (angle <= span) paint(x, y);
      }
    }
  }
  for (int spot = 0; spot < 10; ++spot) {
    const int x = uniform(0, w - 10), y = uniform(0, h - 10);
    const int spotW = uniform(2, 6), spotH = uniform(2, 6);
    for (int dy = 0; dy < spotH; ++dy) {
      for (int dx = 0; dx < spotW; ++dx) paint(x + dx, y + dy);
    }
  }
  return image;
}

// Text-free stills and clips, lossless or lossy, give no area: exit 3 and
// nothing written, for --find, --rect auto and --rect all alike.
TEST(FindText, HighlightsAreNotText) {
  constexpr int kW = 320, kH = 200;
  TempDir dir;
  int runs = 0;
  for (uint32_t seed = 0; seed < 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const RgbImage picture = HighlightsPicture(kW, kH, seed);
    WriteTestPng(dir.File("still.png"), picture, PngKind::kRgb);
    WriteH264Clip(dir.File("still.mkv"), VideoContainer::kMatroska, {picture}, AVRational{25, 1},
                  YuvColours{}, ClipStreams{});
    // A still scene filmed for a while: the same highlights in every frame.
    WriteH264Clip(dir.File("clip.mp4"), VideoContainer::kMp4, std::vector<RgbImage>(12, picture),
                  AVRational{25, 1}, YuvColours{}, ClipStreams{});
    for (const std::vector<std::string> &arguments :
         {std::vector<std::string>{"--find", dir.File("still.png")},
          std::vector<std::string>{"--find", dir.File("still.mkv")},
          std::vector<std::string>{"--rect", "auto", dir.File("still.mkv"), dir.File("out.png")},
          std::vector<std::string>{"--rect", "all", dir.File("clip.mp4"), dir.File("out.mkv")}}) {
      SCOPED_TRACE(arguments.back());
      const RunResult run = RunPelloran(arguments);
      EXPECT_EQ(run.exitCode, 3) << run.out << run.err;
      EXPECT_EQ(run.out, "");
      ++runs;
    }
    EXPECT_EQ(dir.Listing(), (std::vector<std::string>{"clip.mp4", "still.mkv", "still.png"}));
  }
  EXPECT_EQ(runs, 24);
}

// The camera pans over such a scene: its highlights lie on other pixels in
// each frame, as a scrolling log's glyphs do, and still are not text.
TEST(FindText, PanningHighlightsAreNotText) {
  constexpr int kW = 320, kH = 200, kFrames = 40, kStep = 3;
  for (uint32_t seed = 0; seed < 3; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempDir dir;
    const RgbImage scene = HighlightsPicture(kW + kFrames * kStep, kH, seed);
    std::vector<RgbImage> frames;
    for (int frame = 0; frame < kFrames; ++frame) {
      RgbImage picture(kW, kH, 3);
      for (int y = 0; y < kH; ++y)
        std::copy_n(scene.row(y) + frame * kStep * 3, kW * 3, picture.row(y));
      frames.push_back(std::move(picture));
    }
    WriteH264Clip(dir.File("pan.mp4"), VideoContainer::kMp4, frames, AVRational{25, 1},
                  YuvColours{}, ClipStreams{});
    const RunResult run = RunPelloran({"--find", dir.File("pan.mp4")});
    EXPECT_EQ(run.exitCode, 3) << run.out << run.err;
    EXPECT_EQ(run.out, "");
  }
}

// One log is one area: messages that stand apart from their timestamps (as
// full-width text does after "]") and a line left out between lines join
// their log; logs farther apart stay apart.
TEST(FindText, TheColumnsOfOneLogAreOneArea) {
  constexpr int kW = 400, kH = 160, kScale = 2;
  const int lineHeight = sample::LineHeight(kScale);
  const struct {
    const char *name;
    int gap;  // pixels between the timestamps' shadows and the messages' ink
    size_t areas;
  } cases[] = {
      {"20 px apart: one log", 20, 1},
      {"26 px apart: one log", 26, 1},
      {"five line heights apart: two", 5 * lineHeight, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    RgbImage picture = BackgroundPicture(kW, kH, Background::kFlat, 0);
    Rect both{kW, kH, 0, 0};
    for (int line = 0; line < 3; ++line) {
      const int y = 10 + line * lineHeight;
      const sample::Box stamp = sample::DrawShadowedText(
          picture, 8, y, "[12:0" + std::to_string(line) + "]", {255, 255, 255}, kScale);
      const sample::Box message = sample::DrawShadowedText(
          picture, 8 + stamp.w + c.gap, y, line == 1 ? "GG" : "PLAYER ONE", {255, 230, 80}, kScale);
      both =
          Rect{std::min(both.x0, stamp.x), std::min(both.y0, stamp.y),
               std::max(both.x1, message.x + message.w), std::max(both.y1, message.y + message.h)};
    }
    WriteTestPng(dir.File("in.png"), picture, PngKind::kRgb);
    const RunResult run = RunPelloran({"--find", dir.File("in.png")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<Rect> areas = ParseAreas(run.out);
    ASSERT_EQ(areas.size(), c.areas) << run.out;
    if (c.areas == 1) ExpectFits(areas[0], both, kW, kH);
  }
}

// Keyframes seconds apart, as screen recorders write them: the search looks
// at the frames of the part it serves, not at the keyframe before it. The log
// grows from four lines to six at 2.4 s; the first keyframe is the only one.
TEST(FindText, LooksAtTheFramesOfThePartNotAtTheKeyframeBefore) {
  constexpr int kW = 320, kH = 200, kFrames = 100, kGrowsAt = 60;
  TempDir dir;
  const Log shortLog{
      20, 16, {"[12:04] ONE", "[12:05] TWO", "[12:06] THREE", "[12:07] FOUR"}, {250, 250, 250}};
  Log longLog = shortLog;
  longLog.lines.push_back("[12:08] FIVE JOINED");
  longLog.lines.push_back("[12:09] SIX LEFT THE GAME");
  std::vector<RgbImage> frames;
  Rect shortBox, longBox;
  for (int frame = 0; frame < kFrames; ++frame) {
    frames.push_back(BackgroundPicture(kW, kH, Background::kNoise, frame, {longLog}));
    (frame < kGrowsAt ? shortBox : longBox) =
        DrawLog(frames.back(), frame < kGrowsAt ? shortLog : longLog);
  }
  WriteSubsampledClip(dir.File("in.mp4"), frames, AVRational{25, 1}, AV_CODEC_ID_H264, false,
                      kFrames);
  const struct {
    std::vector<std::string> part;
    const Rect &log;
  } cases[] = {
      {{"--from", "2.4", "--to", "4"}, longBox},
      {{"--from", "2.8"}, longBox},
      {{"--to", "2.4"}, shortBox},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.part.front() + " " + c.part[1]);
    std::vector<std::string> arguments{"--find"};
    arguments.insert(arguments.end(), c.part.begin(), c.part.end());
    arguments.push_back(dir.File("in.mp4"));
    const RunResult run = RunPelloran(arguments);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<Rect> areas = ParseAreas(run.out);
    ASSERT_EQ(areas.size(), 1u) << run.out << run.err;
    ExpectFits(areas[0], c.log, kW, kH);
  }
  // A short part gets several frames a second.
  const RunResult part = RunPelloran({"--find", "--from", "3", "--to", "3.4", dir.File("in.mp4")});
  EXPECT_NE(part.err.find("10 frames looked at, 10 with text"), std::string::npos) << part.err;
}

}  // namespace
}  // namespace pelloran::cli_test
