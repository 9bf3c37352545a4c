// What a run did, for the line the command prints at its end.
#ifndef PELLORAN_CLI_PIPELINE_SUMMARY_H
#define PELLORAN_CLI_PIPELINE_SUMMARY_H

#include <cstdint>
#include <optional>
#include <string>

namespace pelloran {

struct EraseTotals {
  int64_t frames = 0;
  int64_t framesWithText = 0;
  int64_t pixelsRepainted = 0;

  void AddFrame(int64_t repainted) {
    ++frames;
    if (repainted > 0) ++framesWithText;
    pixelsRepainted += repainted;
  }
};

// "300 frames, text found in 287, 1234567 pixels repainted, 8.1 s, out.mkv 45.6 MB";
// without `outputBytes` (a device or pipe) the output is named alone.
std::string SummaryLine(const EraseTotals &totals, double seconds, const std::string &output,
                        std::optional<int64_t> outputBytes);

// A size in bytes for people: "512 bytes", "12.3 kB", "45.6 MB", "1.23 GB".
std::string ByteSize(int64_t bytes);

}  // namespace pelloran

#endif  // PELLORAN_CLI_PIPELINE_SUMMARY_H
