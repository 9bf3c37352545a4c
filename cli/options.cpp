/*
 * Turns pelloran's command-line arguments into an Options value, and reads and prints the times,
 * rectangles and presets that belong to it. ParseOptions walks the arguments once, taking each
 * option's value after '=' or from the next argument and refusing repeats, then checks how the
 * options combine before it assigns INPUT and OUTPUT; --help and --version skip those checks.
 * Every malformed or conflicting input ends in UsageError, which throws CliError with kExitUsage,
 * so a caller gets either a complete Options or an exception. Times are kept as microseconds:
 * ParseTime reads them and TimeText writes them back.
 */
#include "cli/options.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "cli/cli_error.h"
#include "cli/find/text_finder.h"
#include "cli/restore/lossy_stage.h"
#include "cli/temporal/temporal_stage.h"

namespace pelloran {

namespace {

// x264's range for 8-bit video.
constexpr double kMinimumCrf = 0;
// Both bounds are inclusive and compared as doubles, so 51 and 50.5 pass while 51.5 fails.
constexpr double kMaximumCrf = 51;

// The whole text must be one decimal int: from_chars accepts a leading minus but no plus sign or
// spaces, and stopping early (as on "12x") or overflowing int gives nullopt. Range checks are left
// to the callers, so "-3" comes back as -3.
std::optional<int> ParseInt(const std::string &text) {
  int value = 0;
  const char *end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// Reads fixed notation such as "18" or "18.5"; chars_format::fixed refuses exponents like "1e1",
// and trailing text is refused. --window reads its seconds through this too.
std::optional<double> ParseCrf(const std::string &text) {
  double value = 0;
  const char *end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// Being noreturn, a bare `if (!value) UsageError(...)` lets the next line dereference `value`
// without another check.
[[noreturn]] void UsageError(const std::string &message) { throw CliError(message, kExitUsage); }

// Every time in this code is counted in these units.
constexpr int64_t kMicroseconds = 1000000;
// Twelve digits of seconds: far beyond any video, far below overflow in microseconds.
constexpr size_t kMaxSecondDigits = 12;
// 10^12 seconds, the first number with thirteen digits; in microseconds that is 10^18, still below
// int64_t's limit of about 9.2 * 10^18.
constexpr int64_t kMaxSeconds = 1'000'000'000'000;

// At least one character and only ASCII digits, so signs, spaces and the empty string all fail; an
// empty part before or after a dot is therefore no number.
bool AllDigits(const std::string &text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// At most twelve digits keeps the value below kMaxSeconds, so from_chars cannot overflow and its
// result need not be checked. Leading zeros count toward the twelve: "0000000000005" is refused.
std::optional<int64_t> ParseWhole(const std::string &text) {
  if (!AllDigits(text) || text.size() > kMaxSecondDigits) return std::nullopt;
  int64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// "ss" or "ss.fraction" as microseconds; digits past the sixth of the fraction are dropped.
std::optional<int64_t> ParseSeconds(const std::string &text) {
  // Without a dot, substr(0, npos) takes the whole text. ".5" leaves an empty whole part and
  // fails; "5." leaves an empty fraction and fails below.
  const size_t dot = text.find('.');
  const std::optional<int64_t> whole = ParseWhole(text.substr(0, dot));
  if (!whole) return std::nullopt;
  int64_t fraction = 0;
  if (dot != std::string::npos) {
    const std::string digits = text.substr(dot + 1);
    if (!AllDigits(digits)) return std::nullopt;
    // Each fraction digit takes the next power of ten down from 100000; after six digits scale
    // reaches 0 and the loop stops, so later digits are only checked to be digits. Example: "7.25"
    // gives 7 * 1000000 + 2 * 100000 + 5 * 10000 = 7250000.
    int64_t scale = kMicroseconds / 10;
    for (size_t index = 0; index < digits.size() && scale > 0; ++index, scale /= 10) {
      fraction += (digits[index] - '0') * scale;
    }
  }
  // With whole below 10^12 and fraction below 10^6, the sum stays below 10^18 and cannot overflow.
  return *whole * kMicroseconds + fraction;
}

// Only applies when both times are set; a --to equal to --from is refused as well as an earlier
// one, and both appear in TimeText form.
void CheckPart(const Options &options) {
  if (options.from && options.to && *options.to <= *options.from) {
    UsageError("--to " + TimeText(*options.to) + " is not later than --from " +
               TimeText(*options.from));
  }
}

}  // namespace

// Splits on every colon, so "1:02" gives two parts and "::" three empty ones. One part is plain
// seconds of up to twelve digits, two or three parts are a clock, and four or more fall through to
// the error.
int64_t ParseTime(const std::string &option, const std::string &text) {
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    const size_t colon = text.find(':', start);
    // When no colon is left the rest of the text is taken; otherwise colon - start is the part's
    // length, 0 between two adjacent colons.
    parts.push_back(text.substr(start, colon == std::string::npos ? colon : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  std::optional<int64_t> result;
  if (parts.size() == 1) {
    result = ParseSeconds(parts[0]);
  } else if (parts.size() <= 3) {
    // Minutes and seconds below 60 after a colon, as in a player's clock.
    const std::optional<int64_t> seconds = ParseSeconds(parts.back());
    // Only the last part may carry a fraction; hours and minutes must be plain digits. Minutes
    // must be below 60 only when hours are given, so "90:00" is 5400 seconds while "1:90:00"
    // fails.
    const std::optional<int64_t> minutes = ParseWhole(parts[parts.size() - 2]);
    const std::optional<int64_t> hours =
        parts.size() == 3 ? ParseWhole(parts[0]) : std::optional<int64_t>(0);
    const bool clock = seconds && minutes && hours && *seconds < 60 * kMicroseconds &&
                       (parts.size() == 2 || *minutes < 60);
    // A clock holds as many seconds as a plain time may: twelve digits of them.
    const int64_t minuteSeconds = clock ? (*hours * 60 + *minutes) * 60 : 0;
    // Hours and minutes of twelve digits each give at most about 3.7 * 10^15 here, no overflow.
    // The first test keeps the multiplication by a million in range, the second caps the total
    // below 10^12 seconds like a plain time. Example: "1:02:03.5" gives (1 * 60 + 2) * 60 = 3720,
    // then 3720 * 1000000 + 3500000 = 3723500000.
    if (clock && minuteSeconds < kMaxSeconds &&
        minuteSeconds * kMicroseconds + *seconds < kMaxSeconds * kMicroseconds) {
      result = minuteSeconds * kMicroseconds + *seconds;
    }
  }
  // Every failure above, including too many colons, arrives here and gets one message naming the
  // option.
  if (!result) {
    UsageError(option + ": expected seconds or [hh:]mm:ss[.ms], got '" + text + "'");
  }
  return *result;
}

// Splits into whole seconds and a fraction. Adding a million before to_string and dropping the
// leading '1' pads the fraction to six digits: 7250000 gives fraction 250000, "1250000", "250000",
// trimmed to "25", so "7.25"; 50 gives "000050", trimmed to "00005", so "0.00005".
std::string TimeText(int64_t microseconds) {
  std::string text = std::to_string(microseconds / kMicroseconds);
  int64_t fraction = microseconds % kMicroseconds;
  if (fraction == 0) return text;
  std::string digits = std::to_string(fraction + kMicroseconds).substr(1);
  while (digits.back() == '0') digits.pop_back();
  return text + "." + digits;
}

// Exactly four comma-separated parts, each read by ParseInt, so "1,2,3" and "1,2,3,4," (five
// parts, the last empty) both fail. X and Y may be negative; only width and height are
// range-checked here.
std::array<int, 4> ParseRect(const std::string &text) {
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    const size_t comma = text.find(',', start);
    parts.push_back(
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  std::array<int, 4> values{};
  if (parts.size() != values.size()) {
    UsageError("--rect: expected X,Y,W,H (four integers), got '" + text + "'");
  }
  for (size_t index = 0; index < values.size(); ++index) {
    const std::optional<int> value = ParseInt(parts[index]);
    if (!value) UsageError("--rect: expected X,Y,W,H (four integers), got '" + text + "'");
    values[index] = *value;
  }
  // Wrong whatever the picture, so said before anything is opened.
  if (values[2] <= 0 || values[3] <= 0) {
    UsageError("--rect " + text + ": its width and height must be 1 or more");
  }
  return values;
}

// Arguments not starting with '-', those shorter than two characters (so "-" and "") and
// everything after "--" are positional. Names are matched exactly; only those starting with "--"
// may carry "=value", so "-h=1" becomes an unknown option.
Options ParseOptions(const std::vector<std::string> &arguments) {
  Options options;
  std::vector<std::string> positional;
  std::set<std::string> given;
  bool optionsEnded = false;
  for (size_t index = 0; index < arguments.size(); ++index) {
    const std::string &argument = arguments[index];
    if (optionsEnded || argument.size() < 2 || argument[0] != '-') {
      positional.push_back(argument);
      continue;
    }
    if (argument == "--") {
      optionsEnded = true;
      continue;
    }
    std::string name = argument;
    std::optional<std::string> inlineValue;
    if (const size_t equals = argument.find('=');
        argument.rfind("--", 0) == 0 && equals != std::string::npos) {
      name = argument.substr(0, equals);
      inlineValue = argument.substr(equals + 1);
    }
    // Uses the inline value when there is one, else consumes the next argument, even one starting
    // with '-', advancing index so the loop skips it. Example: "--crf -5" reads "-5" and then
    // fails the range check.
    const auto takeValue = [&]() -> std::string {
      if (inlineValue) return *inlineValue;
      if (index + 1 >= arguments.size()) UsageError(name + " needs a value");
      return arguments[++index];
    };
    const auto noValue = [&]() {
      if (inlineValue) UsageError(name + " takes no value");
    };
    // A second value would silently replace the first.
    if (!given.insert(name == "-h" ? "--help" : name).second) {
      UsageError(name + " is given more than once");
    }

    if (name == "--help" || name == "-h") {
      noValue();
      options.help = true;
    } else if (name == "--version") {
      noValue();
      options.version = true;
    } else if (name == "--preview") {
      noValue();
      options.preview = true;
    } else if (name == "--overwrite") {
      noValue();
      options.overwrite = true;
    } else if (name == "--quiet") {
      noValue();
      options.quiet = true;
    } else if (name == "--exact") {
      noValue();
      options.exact = true;
    } else if (name == "--lossless") {
      noValue();
      options.lossless = true;
    } else if (name == "--tolerant") {
      noValue();
      options.tolerant = true;
    } else if (name == "--tolerance") {
      const std::string value = takeValue();
      const std::optional<int> tolerance = ParseInt(value);
      // Whole levels from 1 to kMaxTolerance inclusive. Setting it does not set `tolerant` here,
      // yet --exact refuses it just as it refuses --tolerant.
      if (!tolerance || *tolerance < 1 || *tolerance > kMaxTolerance) {
        UsageError("--tolerance: expected a level from 1 to " + std::to_string(kMaxTolerance) +
                   ", got '" + value + "'");
      }
      options.tolerance = *tolerance;
    } else if (name == "--window") {
      const std::string value = takeValue();
      // Fractions such as 0.5 are allowed; 0 is the same as --per-frame.
      const std::optional<double> seconds = ParseCrf(value);
      if (!seconds || *seconds < 0 || *seconds > kMaxWindowSeconds) {
        UsageError("--window: expected seconds from 0 to " + std::to_string(kMaxWindowSeconds) +
                   ", got '" + value + "'");
      }
      options.windowSeconds = *seconds;
    } else if (name == "--per-frame") {
      noValue();
      // Shares the field with --window, so the --exact check below catches either.
      options.windowSeconds = 0.0;
    } else if (name == "--rect") {
      const std::string value = takeValue();
      // "auto" and "all" clear any rectangle and choose a search; anything else must parse as
      // X,Y,W,H.
      if (value == "auto" || value == "all") {
        options.rect.reset();
        options.rectSource = value == "auto" ? RectSource::kAuto : RectSource::kAll;
      } else {
        options.rect = ParseRect(value);
        options.rectSource = RectSource::kGiven;
      }
    } else if (name == "--find") {
      noValue();
      options.find = true;
    } else if (name == "--margin") {
      const std::string value = takeValue();
      const std::optional<int> margin = ParseInt(value);
      // 0 is allowed: areas are then taken without any pixels added around them.
      if (!margin || *margin < 0 || *margin > kMaxFindMargin) {
        UsageError("--margin: expected pixels from 0 to " + std::to_string(kMaxFindMargin) +
                   ", got '" + value + "'");
      }
      options.margin = *margin;
    } else if (name == "--frame") {
      const std::string value = takeValue();
      const std::optional<int> frame = ParseInt(value);
      // 0 is the first frame; negative numbers fail.
      if (!frame || *frame < 0)
        UsageError("--frame: expected a frame number 0 or more, got '" + value + "'");
      options.frame = *frame;
    } else if (name == "--time" || name == "--from" || name == "--to") {
      // One parser serves all three options; the conditional picks which optional receives the
      // time.
      const int64_t time = ParseTime(name, takeValue());
      (name == "--time" ? options.time : name == "--from" ? options.from : options.to) = time;
    } else if (name == "--crf") {
      const std::string value = takeValue();
      const std::optional<double> crf = ParseCrf(value);
      if (!crf || *crf < kMinimumCrf || *crf > kMaximumCrf) {
        UsageError("--crf: expected a quality from 0 (best) to 51 (smallest), got '" + value + "'");
      }
      options.crf = *crf;
    } else if (name == "--preset") {
      options.preset = takeValue();
      const std::vector<std::string> &presets = X264Presets();
      // Only exact, case-sensitive names from X264Presets pass; the message lists them all, with
      // ", " only between names.
      if (std::find(presets.begin(), presets.end(), options.preset) == presets.end()) {
        std::string names;
        for (const std::string &preset : presets) names += (names.empty() ? "" : ", ") + preset;
        UsageError("--preset: expected one of " + names + "; got '" + options.preset + "'");
      }
    } else if (name == "--no-subtitles") {
      noValue();
      options.noSubtitles = true;
    } else if (name == "--module") {
      options.modulePath = takeValue();
      // "--module=" yields an empty value, which is refused because an empty modulePath stands for
      // the default module.
      if (options.modulePath.empty()) UsageError("--module: empty path");
    } else {
      UsageError("unknown option '" + argument + "' (see --help)");
    }
  }
  // Help and version end parsing before any combination check or positional count, so "pelloran
  // --help extra" is accepted.
  if (options.help || options.version) return options;
  // crf is an optional, so any --crf, even 0, conflicts; when both are given, --crf is the one
  // named.
  if (options.lossless && (options.crf || !options.preset.empty())) {
    UsageError(std::string("--lossless cannot go with ") + (options.crf ? "--crf" : "--preset"));
  }
  // Tests whether the optional is set, not its value, so --per-frame's 0.0 also conflicts.
  if (options.exact && options.windowSeconds) {
    UsageError("--exact cannot go with --window or --per-frame");
  }
  if (options.exact && (options.tolerant || options.tolerance)) {
    UsageError(std::string("--exact cannot go with ") +
               (options.tolerant ? "--tolerant" : "--tolerance"));
  }
  // A search happens with --find, --rect auto or all, or a preview without a rectangle (which
  // becomes auto below); --margin is refused in every other case.
  const bool searching = options.find || options.rectSource != RectSource::kGiven ||
                         (options.preview && !options.rect);
  if (options.margin && !searching) {
    UsageError("--margin goes with --find, --rect auto or --rect all");
  }
  if (options.find) {
    // The first conflicting option in this order is the one named; options outside the list, such
    // as --from, --to, --margin and --tolerance, may go with --find.
    const char *other = options.rect || options.rectSource != RectSource::kGiven ? "--rect"
                        : options.preview                                        ? "--preview"
                        : options.frame                                          ? "--frame"
                        : options.time                                           ? "--time"
                        : options.crf                                            ? "--crf"
                        : options.lossless                                       ? "--lossless"
                        : !options.preset.empty()                                ? "--preset"
                        : options.noSubtitles                                    ? "--no-subtitles"
                                                                                 : nullptr;
    if (other != nullptr) UsageError(std::string("--find cannot go with ") + other);
    // --find takes INPUT and an optional PICTURE.png as OUTPUT, then returns before the checks
    // below, which concern erasing runs.
    if (positional.empty() || positional.size() > 2) {
      UsageError(positional.empty() ? "--find: expected INPUT (see --help)"
                                    : "too many arguments: expected INPUT and PICTURE.png");
    }
    options.input = positional[0];
    if (positional.size() == 2) options.output = positional[1];
    CheckPart(options);
    return options;
  }
  if (options.preview && options.rectSource == RectSource::kAll) {
    UsageError("--preview shows one rectangle: give X,Y,W,H or auto (see them all with --find)");
  }
  // A preview without a rectangle shows the one --rect auto would take.
  if (options.preview && !options.rect) options.rectSource = RectSource::kAuto;
  // Erasing needs exactly two positionals, INPUT and OUTPUT.
  if (positional.size() != 2) {
    UsageError(positional.size() < 2 ? "expected INPUT and OUTPUT (see --help)"
                                     : "too many arguments: expected INPUT and OUTPUT");
  }
  options.input = positional[0];
  options.output = positional[1];
  // Both are optionals, so --frame 0 counts as given.
  if (options.frame && options.time) UsageError("--frame and --time both pick the frame; give one");
  if ((options.frame || options.time) && (options.from || options.to)) {
    UsageError(std::string(options.frame ? "--frame" : "--time") +
               " picks one frame for a PNG OUTPUT, --from and --to a part of the video");
  }
  CheckPart(options);
  // Without a rectangle a run would copy INPUT.
  if (!options.rect && !options.preview && options.rectSource == RectSource::kGiven) {
    UsageError(
        "no rectangle: give --rect X,Y,W,H or --rect auto (find it with --find, see it with "
        "--preview)");
  }
  return options;
}

// A function-local static, built on first use, so the returned reference stays valid for the rest
// of the program.
const std::vector<std::string> &X264Presets() {
  static const std::vector<std::string> presets{"ultrafast", "superfast", "veryfast", "faster",
                                                "fast",      "medium",    "slow",     "slower",
                                                "veryslow",  "placebo"};
  return presets;
}

// The raw string keeps the help text's line breaks and indentation exactly as they are printed.
const char *UsageText() {
  return R"(Usage: pelloran --rect X,Y,W,H|auto|all [--margin N] [--preview]
                [--frame N | --time T] [--from T] [--to T]
                [--crf N | --lossless] [--preset P] [--no-subtitles] [--overwrite]
                [--exact | --tolerant] [--tolerance N]
                [--window SECONDS | --per-frame] [--module PATH] [--quiet]
                INPUT OUTPUT
       pelloran --find [--margin N] [--from T] [--to T] [--exact | --tolerant]
                [--tolerance N] [--overwrite] [--module PATH] [--quiet]
                INPUT [PICTURE.png]
       pelloran --help | --version

Erases overlay text drawn in flat colours with a one-pixel black shadow,
inside a rectangle, from a PNG image or a video, with the Pelloran.auf module.

  --rect X,Y,W,H  the rectangle: left column, top row, width, height, in
                  pixels of the picture counted from 0 (0,0 is the top-left
                  pixel). A rectangle reaching past the frame is clipped to it
                  with a warning; one with no pixel in the frame is an error.
                  Needed unless --preview, which then shows the rectangle
                  --rect auto would take
  --rect auto     find the text first, as --find does (in the part --from and
                  --to choose), and erase inside the area with most text; the
                  rectangle chosen is shown on stderr
  --rect all      the same, erasing inside every area found, one after the
                  other (areas that would overlap are merged into one)
  --find          erase nothing: look at up to 120 frames spread over INPUT
                  (or over the part --from and --to choose), each decoded
                  exactly, with the module over the whole picture; an area
                  must hold lines of text (glyphs standing side by side on
                  one row, in two frames or more of a video). Print on stdout
                  one X,Y,W,H line per area of text found, most text first,
                  ready for --rect. On stderr: the frames looked at, those with
                  text and each area's share of the text. With PICTURE.png,
                  the frame with the most text is written there, the marks
                  tinted magenta and each area outlined. Exit status 3 when no
                  text is found
  --margin N      pixels added around each area found (default 4), within
                  the frame
  --preview       show the rectangle instead of erasing for good: the output
                  gets a black border around it and its inside inverted
  --frame N       with a video INPUT and a PNG OUTPUT: the frame to write
                  (counted from 0; default 0), the one at N / frame rate,
                  erased as a video run erases it: on lossy video filled
                  from the frames of --window around it, decoded for it
  --time T        the same by time: the first frame at or after T
  --from T        with a video OUTPUT: write only INPUT's part from T on, with
                  its audio and subtitles; the output's clock starts at T
  --to T          with a video OUTPUT: write only the part before T
                  T is seconds (12.5) or [hh:]mm:ss[.ms] (1:02:03.5) from the
                  start of INPUT. --frame, --time and --from decode from the
                  keyframe before the first frame they need, not from the
                  start
  --crf N         H.264 (libx264) at quality N, 0 (best) to 51 (smallest),
                  whatever INPUT is; 18 to 23 give about the size of a typical
                  input. A lossy INPUT gets H.264 at --crf 18 by default
  --lossless      a lossless OUTPUT (see OUTPUT below) also from a lossy INPUT
  --preset P      with H.264 OUTPUT: libx264's speed against size, ultrafast
                  ... placebo (default medium)
  --no-subtitles  leave INPUT's subtitle streams out
  --exact         the module's rule alone, also on lossy input: only text
                  whose colours are exact is found
  --tolerant      erase as on lossy input (below) also from a lossless INPUT
  --tolerance N   how far, in 8-bit levels, codec noise may move a text
                  pixel's colour and its black shadow (1-64, default 10);
                  turns --tolerant on
  --window SECONDS
                  on lossy video: the text's pixels take the background that
                  frames up to SECONDS before and after show at the same place
                  of the scene (following a still or panning scene, never
                  across a cut), and are filled from their surroundings only
                  where no such frame shows it (default 2, at most 10); with
                  --from and --to, frames that far outside the part are
                  looked at too, and not written
  --per-frame     the same as --window 0: every frame filled on its own
  --overwrite     replace an existing OUTPUT file
  --module PATH   the filter module (default: Pelloran.auf beside pelloran,
                  then in ../lib/pelloran/ from it, where cmake --install
                  puts it)
  --quiet         no progress bar, no summary line at the end
  --help          this text
  --version       the version of pelloran, and the module's file and
                  information text

INPUT   a PNG (8 bits per sample, any colour type), a JPEG or any other
        picture or video FFmpeg reads. On lossy or chroma-subsampled input
        (H.264, HEVC, JPEG, 4:2:0) the frame is cleaned of codec noise before
        the module looks at it; marks that natural content leaves (the edge
        of a letterbox band, crevices, stars) are dropped, and the rest plus
        a one-pixel ring are repainted from their surroundings; --exact turns
        this off.
OUTPUT  chosen by extension. A lossy INPUT (H.264, HEVC, MPEG-4, ...) gives
        H.264 in INPUT's own YUV (4:2:0 for 4:2:0, 10 bits for 10 bits) and
        colour tags, at crf 18, in .mp4 or .mkv: every frame goes to the
        encoder as decoded but for the pixels erased, which alone pass
        through RGB. A lossless INPUT, and any INPUT with --lossless, gives
        lossless RGB:
          .png  PNG, RGB or RGBA
          .jpg  JPEG (or .jpeg), 4:4:4 at high quality, for a picture or
                one frame; no alpha
          .mkv  Matroska, FFV1 (bgr0, or bgra with alpha)
          .avi  AVI, FFV1 (bgr0, or bgra with alpha; also for a lossy INPUT)
          .mp4  MP4, H.264 lossless RGB (libx264rgb, qp 0; no alpha)
        Audio and subtitle streams are copied unchanged; text subtitles the
        container cannot hold are converted (to ASS in .mkv, mov_text in
        .mp4). Rotation, language and flags of the streams are kept where
        the container can hold them, with a warning where not. An existing
        device or pipe is written in place; other files appear only when
        complete.

A run ends with a line on stderr: frames, frames with text found, pixels
repainted, time taken and OUTPUT's size; a warning follows when no frame had
text.

Exit status: 0 done; 1 failed (no output left behind); 2 bad command line or
rectangle; 3 --find, --rect auto or --rect all found no text (nothing written);
129, 130 or 143 interrupted by SIGHUP (the terminal closed), SIGINT or
SIGTERM.
)";
}

}  // namespace pelloran
