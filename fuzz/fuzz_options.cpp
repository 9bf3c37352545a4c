// The command line on random argument lists: the bytes split at NUL into
// arguments. Every list must end in options that hold together or in a usage
// error; every argument is also read alone as a time and as a rectangle, and
// a time read back from its text must be the same time.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/cli_error.h"
#include "cli/find/text_finder.h"
#include "cli/options.h"
#include "cli/restore/lossy_stage.h"

namespace {

constexpr size_t kMaxArguments = 24;

[[noreturn]] void Fail(const char *what, const std::string &detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

// A usage error must be one: the usage code and a message.
void CheckUsageError(const pelloran::CliError &error) {
  if (error.exitCode() != pelloran::kExitUsage) Fail("not a usage error", error.what());
  if (std::string(error.what()).empty()) Fail("usage error", "without a message");
}

void CheckOptions(const pelloran::Options &options) {
  using pelloran::RectSource;
  if (options.tolerance && (*options.tolerance < 1 || *options.tolerance > pelloran::kMaxTolerance))
    Fail("tolerance out of range", std::to_string(*options.tolerance));
  if (options.margin && (*options.margin < 0 || *options.margin > pelloran::kMaxFindMargin))
    Fail("margin out of range", std::to_string(*options.margin));
  if (options.frame && *options.frame < 0) Fail("negative frame", std::to_string(*options.frame));
  if (options.crf && !(*options.crf >= 0 && *options.crf <= 51)) Fail("crf out of range", "");
  for (const auto &time : {options.time, options.from, options.to}) {
    if (time && *time < 0) Fail("negative time", std::to_string(*time));
  }
  if (options.help || options.version) return;
  if (options.rect && options.rectSource != RectSource::kGiven) Fail("rect", "given and searched");
  if (options.from && options.to && *options.to <= *options.from) Fail("--to", "before --from");
  if (options.find && (options.rect || options.preview)) Fail("--find", "with a rectangle");
  if (!options.find && !options.rect && !options.preview &&
      options.rectSource == RectSource::kGiven)
    Fail("no rectangle", "accepted");
  if (options.exact && (options.tolerant || options.tolerance)) Fail("--exact", "with tolerance");
}

void CheckTime(const std::string &text) {
  int64_t time = 0;
  try {
    time = pelloran::ParseTime("--time", text);
  } catch (const pelloran::CliError &error) {
    CheckUsageError(error);
    return;
  }
  if (time < 0) Fail("negative time", text);
  const std::string shown = pelloran::TimeText(time);
  int64_t again = -1;
  try {
    again = pelloran::ParseTime("--time", shown);
  } catch (const pelloran::CliError &) {
    Fail("a time's own text is refused", text + " -> " + shown);
  }
  if (again != time) Fail("a time's own text reads differently", text + " -> " + shown);
}

void CheckRect(const std::string &text) {
  try {
    pelloran::ParseRect(text);
  } catch (const pelloran::CliError &error) {
    CheckUsageError(error);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
  std::vector<std::string> arguments(1);
  for (size_t index = 0; index < size && arguments.size() <= kMaxArguments; ++index) {
    if (bytes[index] == 0) {
      arguments.emplace_back();
    } else {
      arguments.back().push_back(static_cast<char>(bytes[index]));
    }
  }
  if (size == 0) arguments.clear();
  try {
    const pelloran::Options options = pelloran::ParseOptions(arguments);
    CheckOptions(options);
  } catch (const pelloran::CliError &error) {
    CheckUsageError(error);
  }
  for (const std::string &argument : arguments) {
    CheckTime(argument);
    CheckRect(argument);
  }
  return 0;
}
