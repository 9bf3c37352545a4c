// The one error type of the command: a message for the user and an exit code.
#ifndef PELLORAN_CLI_CLI_ERROR_H
#define PELLORAN_CLI_CLI_ERROR_H

#include <stdexcept>
#include <string>

namespace pelloran {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // input, output, module or processing failure
inline constexpr int kExitUsage = 2;    // bad command line or --rect
inline constexpr int kExitNoText = 3;   // a search for the text found none
inline constexpr int kExitSignalBase = 128;

class CliError : public std::runtime_error {
 public:
  explicit CliError(const std::string &message, int exitCode = kExitFailure)
      : std::runtime_error(message), exitCode_(exitCode) {}
  int exitCode() const { return exitCode_; }

 private:
  int exitCode_;
};

// errno as text, for "cannot open X: <reason>".
std::string ErrnoText(int error);

}  // namespace pelloran

#endif  // PELLORAN_CLI_CLI_ERROR_H
