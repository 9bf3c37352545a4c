// The command line of pelloran.
#ifndef PELLORAN_CLI_OPTIONS_H
#define PELLORAN_CLI_OPTIONS_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelloran {

struct Options {
  bool help = false;
  bool version = false;
  bool preview = false;
  bool overwrite = false;
  bool quiet = false;
  bool exact = false;     // the module alone, whatever the input
  bool tolerant = false;  // the lossy-input stage also on lossless input
  std::optional<int> tolerance;
  std::optional<std::array<int, 4>> rect;  // x, y, w, h: the first four track bars
  std::optional<int> frame;
  std::optional<double> crf;  // set: H.264 4:2:0 at this quality instead of lossless RGB
  std::string preset;         // libx264's speed/size preset; empty: medium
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

// libx264's presets, fastest first.
const std::vector<std::string> &X264Presets();

const char *UsageText();

}  // namespace pelloran

#endif  // PELLORAN_CLI_OPTIONS_H
