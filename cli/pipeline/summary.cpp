/*
 * Formats the end-of-run summary: counts of frames, frames with text and pixels repainted, elapsed
 * seconds, the output's name and, when known, its size in decimal units.
 */
#include "cli/pipeline/summary.h"

#include <cstdio>

namespace pelloran {

std::string ByteSize(int64_t bytes) {
  char text[32];
  const double value = static_cast<double>(bytes);
  // The thresholds are powers of 1000, not 1024: 1,500,000 bytes gives "1.5 MB", and from a
  // billion bytes on two decimals are shown.
  if (bytes < 1000) {
    std::snprintf(text, sizeof text, "%lld bytes", static_cast<long long>(bytes));
  } else if (bytes < 1000 * 1000) {
    std::snprintf(text, sizeof text, "%.1f kB", value / 1e3);
  } else if (bytes < 1000 * 1000 * 1000) {
    std::snprintf(text, sizeof text, "%.1f MB", value / 1e6);
  } else {
    std::snprintf(text, sizeof text, "%.2f GB", value / 1e9);
  }
  return text;
}

std::string SummaryLine(const EraseTotals &totals, double seconds, const std::string &output,
                        std::optional<int64_t> outputBytes) {
  char counts[160];
  std::snprintf(counts, sizeof counts,
                "%lld frame%s, text found in %lld, %lld pixels repainted, %.1f s, ",
                static_cast<long long>(totals.frames), totals.frames == 1 ? "" : "s",
                static_cast<long long>(totals.framesWithText),
                static_cast<long long>(totals.pixelsRepainted), seconds);
  std::string line = counts;
  line += output;
  if (outputBytes) {
    line += ' ';
    line += ByteSize(*outputBytes);
  }
  return line;
}

}  // namespace pelloran
