// The command line: what it accepts and the one-line errors for what it does not.
#include "cli/options.h"

#include <iterator>
#include <vector>

#include "cli/cli_error.h"
#include "cli/pipeline/progress.h"
#include "gtest/gtest.h"

namespace pelloran {
namespace {

// ParseRect only checks the text's form. Negative or oversized values pass here and are held
// against the frame later.
TEST(Options, RectAcceptsFourIntegers) {
  EXPECT_EQ(ParseRect("10,300,400,170"), (std::array<int, 4>{10, 300, 400, 170}));
  // Whether a rectangle fits is judged against the frame, once INPUT is open.
  EXPECT_EQ(ParseRect("-1,0,99999,1"), (std::array<int, 4>{-1, 0, 99999, 1}));
}

// Each of these texts must throw a CliError with the usage exit code and a message naming the
// expected form. The cases cover a missing field, an extra field, an empty field, a trailing
// comma, a leading space, a fraction, another separator, and 99999999999, which does not fit an
// int.
TEST(Options, RectRejectsMalformedText) {
  const char *const malformed[] = {
      "",         "1,2,3",     "1,2,3,4,5",         "1,2,,4", "a,b,c,d", "1,2,3,4,",
      " 1,2,3,4", "1.5,2,3,4", "99999999999,1,1,1", "1;2;3;4"};
  for (const char *text : malformed) {
    try {
      ParseRect(text);
      ADD_FAILURE() << "accepted '" << text << "'";
    } catch (const CliError &error) {
      EXPECT_EQ(error.exitCode(), kExitUsage);
      EXPECT_NE(std::string(error.what()).find("expected X,Y,W,H"), std::string::npos)
          << error.what();
    }
  }
}

// One call sets every option, mixing the "--name value" and "--name=value" spellings, with INPUT
// and OUTPUT last.
TEST(Options, ParsesEveryOption) {
  const Options options =
      ParseOptions({"--rect=1,2,3,4", "--preview", "--frame", "7", "--overwrite", "--module",
                    "m.auf", "--quiet", "--crf", "18.5", "--preset=veryslow", "--no-subtitles",
                    "--tolerant", "--tolerance=20", "--window", "1.5", "in.mkv", "out.png"});
  EXPECT_EQ(options.rect, (std::array<int, 4>{1, 2, 3, 4}));
  EXPECT_TRUE(options.preview);
  EXPECT_EQ(options.frame, 7);
  EXPECT_TRUE(options.overwrite);
  EXPECT_EQ(options.modulePath, "m.auf");
  EXPECT_TRUE(options.quiet);
  // CRF takes fractions, so 18.5 is kept as is.
  EXPECT_EQ(options.crf, 18.5);
  EXPECT_EQ(options.preset, "veryslow");
  EXPECT_TRUE(options.noSubtitles);
  EXPECT_TRUE(options.tolerant);
  EXPECT_EQ(options.tolerance, 20);
  EXPECT_EQ(options.windowSeconds, 1.5);
  // --per-frame sets the window to 0, which differs from the unset window that the defaults below
  // show.
  EXPECT_EQ(ParseOptions({"--per-frame", "--rect", "1,1,1,1", "a.mkv", "b.mkv"}).windowSeconds, 0);
  EXPECT_TRUE(ParseOptions({"--exact", "--rect", "1,1,1,1", "a.mkv", "b.mkv"}).exact);
  EXPECT_EQ(options.input, "in.mkv");
  EXPECT_EQ(options.output, "out.png");

  const Options defaults = ParseOptions({"--rect", "1,1,1,1", "a.png", "b.png"});
  EXPECT_FALSE(defaults.preview);
  // Frame, time, from and to are optionals, and all stay empty when not given.
  EXPECT_FALSE(defaults.frame || defaults.time || defaults.from || defaults.to);
  EXPECT_TRUE(defaults.modulePath.empty());
  EXPECT_FALSE(defaults.windowSeconds.has_value());
  // A preview needs no rectangle: it shows the module's default one.
  EXPECT_FALSE(ParseOptions({"--preview", "a.png", "b.png"}).rect.has_value());

  const Options times =
      ParseOptions({"--rect", "1,1,1,1", "--from", "1:30", "--to=95.5", "a.mkv", "b.mkv"});
  // "1:30" is read as minutes and seconds: 90 s, which is 90,000,000 microseconds. "95.5" is
  // 95,500,000.
  EXPECT_EQ(times.from, 90'000'000);
  EXPECT_EQ(times.to, 95'500'000);
  // 2.04 s is 2,040,000 microseconds.
  EXPECT_EQ(ParseOptions({"--preview", "--time", "2.04", "a.mkv", "b.png"}).time, 2'040'000);
  EXPECT_FALSE(defaults.crf.has_value());
  EXPECT_FALSE(defaults.noSubtitles);
  // The ends of x264's range.
  EXPECT_EQ(ParseOptions({"--rect", "1,1,1,1", "--crf", "0", "a", "b"}).crf, 0.0);
  EXPECT_EQ(ParseOptions({"--rect", "1,1,1,1", "--crf", "51", "a", "b"}).crf, 51.0);

  // After "--" a name that starts with a dash is a file.
  EXPECT_EQ(ParseOptions({"--rect", "1,1,1,1", "--", "-in.png", "-out.png"}).input, "-in.png");
  // --help and --version parse without INPUT or OUTPUT, and --version also takes a module path.
  EXPECT_TRUE(ParseOptions({"--help"}).help);
  EXPECT_TRUE(ParseOptions({"--version", "--module", "x.auf"}).version);
}

// Each bad command line must throw a usage error whose message contains the given text. The match
// is a substring, so "--preset: expected one of ultrafast," only checks the start of the list.
TEST(Options, RejectsBadCommandLines) {
  const struct {
    std::vector<std::string> arguments;
    const char *message;
  } cases[] = {
      {{}, "expected INPUT and OUTPUT"},
      {{"in.png"}, "expected INPUT and OUTPUT"},
      {{"a", "b", "c"}, "too many arguments"},
      {{"--rect"}, "--rect needs a value"},
      {{"--bogus", "a", "b"}, "unknown option '--bogus'"},
      {{"--frame", "-1", "a", "b"}, "--frame: expected a frame number"},
      {{"--frame", "x", "a", "b"}, "--frame: expected a frame number"},
      {{"--preview=1", "a", "b"}, "--preview takes no value"},
      {{"--module=", "a", "b"}, "--module: empty path"},
      {{"a", "b"}, "no rectangle: give --rect X,Y,W,H or --rect auto"},
      {{"--find"}, "--find: expected INPUT"},
      {{"--find", "a", "b", "c"}, "too many arguments: expected INPUT and PICTURE.png"},
      {{"--find", "--rect", "1,1,2,2", "a"}, "--find cannot go with --rect"},
      {{"--find", "--from", "1", "a"}, "--find cannot go with --from"},
      {{"--margin", "2", "--rect", "1,1,2,2", "a", "b"}, "--margin goes with --find"},
      {{"--find", "--margin", "-1", "a"}, "--margin: expected pixels from 0 to 1000"},
      {{"--rect", "auto", "--preview", "a", "b"}, "--preview shows a rectangle you give"},
      {{"--preview", "--time", "-1", "a", "b"}, "--time: expected seconds or [hh:]mm:ss[.ms]"},
      {{"--preview", "--frame", "3", "--time", "1", "a", "b"},
       "--frame and --time both pick the frame; give one"},
      {{"--preview", "--time", "1", "--to", "2", "a", "b"},
       "--time picks one frame for a PNG OUTPUT, --from and --to a part of the video"},
      {{"--preview", "--from", "5", "--to", "0:05", "a", "b"}, "--to 5 is not later than --from 5"},
      {{"--crf", "51.5", "a", "b"}, "--crf: expected a quality from 0 (best) to 51"},
      {{"--crf", "-1", "a", "b"}, "--crf: expected a quality from 0 (best) to 51"},
      {{"--crf", "1e1", "a", "b"}, "--crf: expected a quality from 0 (best) to 51"},
      {{"--crf", "x", "a", "b"}, "--crf: expected a quality from 0 (best) to 51"},
      {{"--crf=", "a", "b"}, "--crf: expected a quality from 0 (best) to 51"},
      {{"--crf", "20", "--preset", "fastest", "a", "b"}, "--preset: expected one of ultrafast,"},
      {{"--lossless", "--preset", "slow", "a", "b"}, "--lossless cannot go with --preset"},
      {{"--crf", "20", "--lossless", "a", "b"}, "--lossless cannot go with --crf"},
      {{"--find", "--lossless", "a"}, "--find cannot go with --lossless"},
      {{"--no-subtitles=1", "a", "b"}, "--no-subtitles takes no value"},
      {{"--tolerance", "0", "a", "b"}, "--tolerance: expected a level from 1 to 64"},
      {{"--tolerance=65", "a", "b"}, "--tolerance: expected a level from 1 to 64"},
      {{"--exact", "--tolerant", "a", "b"}, "--exact cannot go with --tolerant"},
      {{"--tolerance", "8", "--exact", "a", "b"}, "--exact cannot go with --tolerance"},
      {{"--window", "-1", "a", "b"}, "--window: expected seconds from 0 to 10"},
      {{"--window=10.5", "a", "b"}, "--window: expected seconds from 0 to 10"},
      {{"--window", "2s", "a", "b"}, "--window: expected seconds from 0 to 10"},
      {{"--per-frame=1", "a", "b"}, "--per-frame takes no value"},
      {{"--exact", "--per-frame", "a", "b"}, "--exact cannot go with --window or --per-frame"},
  };
  // A line that parses records a failure, and the loop goes on, so every case is tried.
  for (const auto &c : cases) {
    try {
      ParseOptions(c.arguments);
      ADD_FAILURE() << "accepted: " << ::testing::PrintToString(c.arguments);
    } catch (const CliError &error) {
      EXPECT_EQ(error.exitCode(), kExitUsage);
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }
}

// Each text must give exactly this many microseconds. "0.0000019" gives 1, so digits past the
// sixth decimal are dropped, not rounded. "100:00" gives 6000 s, because the leading field may
// exceed 59.
TEST(Options, TimesInSecondsOrOnAClock) {
  const struct {
    const char *text;
    int64_t microseconds;
  } cases[] = {
      {"12", 12'000'000},       {"7.25", 7'250'000},           {"0.0000019", 1},
      {"1:02", 62'000'000},     {"01:02:03.5", 3'723'500'000}, {"100:00", 6'000'000'000},
      {"0:59.999", 59'999'000}, {"000012", 12'000'000},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(ParseTime("--time", c.text), c.microseconds) << c.text;
  }
  // TimeText writes seconds with no trailing zeros: 3,723,500,000 becomes "3723.5", and 60,000,000
  // becomes "60", not "1:00".
  EXPECT_EQ(TimeText(3'723'500'000), "3723.5");
  EXPECT_EQ(TimeText(1), "0.000001");
  EXPECT_EQ(TimeText(60'000'000), "60");

  // Refused among these: a seconds or minutes field of 60, a point without digits on both sides
  // (".5", "5."), exponents, spaces, and thirteen-digit seconds.
  const char *const malformed[] = {"",        "-1", "1:60", "1:60:00", "a",  "1.2.3",
                                   "1:2:3:4", ".5", "5.",   "1e3",     " 5", "9999999999999"};
  // A time holds twelve digits of seconds at most, on a clock too: more could
  // not be written back as seconds, and would overflow in microseconds.
  EXPECT_EQ(ParseTime("--time", "999999999999.999999"), 999'999'999'999'999'999);
  // 277777777 h 46 min 39.999999 s is 999,999,997,200 + 2,760 + 39.999999 = 999,999,999,999.999999
  // s, the largest twelve-digit time. One more second ("277777777:46:40") makes thirteen digits
  // and is refused.
  EXPECT_EQ(ParseTime("--time", "277777777:46:39.999999"), 999'999'999'999'999'999);
  const char *const beyondTwelveDigits[] = {"277777777:46:40", "20012010522:0.254",
                                            "999999999999:00:00", "999999999999:00"};
  // Malformed and oversized times share a single message, which quotes both the option's name and
  // the text given.
  std::vector<const char *> refused(std::begin(malformed), std::end(malformed));
  refused.insert(refused.end(), std::begin(beyondTwelveDigits), std::end(beyondTwelveDigits));
  for (const char *text : refused) {
    try {
      ParseTime("--from", text);
      ADD_FAILURE() << "accepted '" << text << "'";
    } catch (const CliError &error) {
      EXPECT_EQ(error.exitCode(), kExitUsage);
      EXPECT_EQ(std::string(error.what()),
                std::string("--from: expected seconds or [hh:]mm:ss[.ms], got '") + text + "'");
    }
  }
}

// Render is given frames done, the total, whether the total is exact, and the seconds elapsed. 50
// frames in 2 s is 25 fps, and 150 frames left at that speed is 6 s. 50 of 200 is 25%, which fills
// 6 of the bar's 24 places. A total that is not exact is shown with "~".
TEST(Progress, ShowsCountSpeedAndTimeLeft) {
  EXPECT_EQ(ProgressBar::Render(50, 200, true, 2.0),
            "[######------------------] 50/200 frames 25%  25.0 fps  ETA 0:06");
  EXPECT_EQ(ProgressBar::Render(50, 200, false, 2.0),
            "[######------------------] 50/~200 frames 25%  25.0 fps  ETA 0:06");
  // Past an estimate, or without one, only what is known.
  EXPECT_EQ(ProgressBar::Render(250, 200, false, 10.0), "frame 250  25.0 fps  0:10 elapsed");
  // With no total, or once the count passes an estimate, there is no bar or ETA, only the frame,
  // the speed and the time elapsed. Zero seconds shows 0.0 fps.
  EXPECT_EQ(ProgressBar::Render(3, 0, false, 0.0), "frame 3  0.0 fps  0:00 elapsed");
}

}  // namespace
}  // namespace pelloran
