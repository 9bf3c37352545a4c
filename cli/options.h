// The command line of pelloran.
#ifndef PELLORAN_CLI_OPTIONS_H
#define PELLORAN_CLI_OPTIONS_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelloran {

// Where the rectangle comes from: --rect X,Y,W,H, or a search for the text
// as --find makes it (--rect auto: the largest area; --rect all: every area).
enum class RectSource { kGiven, kAuto, kAll };

struct Options {
  bool help = false;
  bool version = false;
  bool preview = false;
  bool overwrite = false;
  bool quiet = false;
  bool exact = false;     // the module alone, whatever the input
  bool tolerant = false;  // the lossy-input stage also on lossless input
  std::optional<int> tolerance;
  // --window: seconds of frames each way the temporal stage fills video from;
  // 0 (--per-frame) fills each frame on its own. Unset: the stage's default.
  std::optional<double> windowSeconds;
  std::optional<std::array<int, 4>> rect;  // x, y, w, h in the picture, as given
  RectSource rectSource = RectSource::kGiven;
  bool find = false;  // --find: print where the text is; OUTPUT, if any, is a PNG to show it
  std::optional<int> margin;  // pixels around each found area
  std::optional<int> frame;
  // Times in microseconds from the start of INPUT.
  std::optional<int64_t> time;
  std::optional<int64_t> from;
  std::optional<int64_t> to;
  std::optional<double> crf;  // set: H.264 at this quality, whatever the input
  std::string preset;         // libx264's speed/size preset; empty: medium
  bool lossless = false;      // lossless output, whatever the input
  bool noSubtitles = false;
  std::string modulePath;  // empty: Pelloran.auf beside the executable
  std::string input;
  std::string output;
};

// Throws CliError with kExitUsage on anything malformed. With --help or
// --version the positional arguments are not required.
Options ParseOptions(const std::vector<std::string> &arguments);

// "X,Y,W,H": four decimal integers. Throws CliError with kExitUsage.
std::array<int, 4> ParseRect(const std::string &text);

// A time of `option`: seconds ("12", "7.25") or [hh:]mm:ss[.fraction]
// ("1:02", "01:02:03.5"), as microseconds. Throws CliError with kExitUsage.
int64_t ParseTime(const std::string &option, const std::string &text);

// Microseconds as seconds, exact and without trailing zeros: "12", "7.25".
std::string TimeText(int64_t microseconds);

// libx264's presets, fastest first.
const std::vector<std::string> &X264Presets();

const char *UsageText();

}  // namespace pelloran

#endif  // PELLORAN_CLI_OPTIONS_H
