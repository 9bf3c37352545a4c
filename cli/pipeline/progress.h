// A one-line progress bar on stderr: frames done and total, speed, time left.
#ifndef PELLORAN_CLI_PIPELINE_PROGRESS_H
#define PELLORAN_CLI_PIPELINE_PROGRESS_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace pelloran {

class ProgressBar {
 public:
  // `total` 0 means unknown; `exact` false marks it as an estimate; `label`
  // goes before the bar.
  ProgressBar(bool enabled, int64_t total, bool exact, std::string label = {},
              FILE *stream = stderr);
  // Ends the line, so that a message printed after an error starts on its own.
  ~ProgressBar();
  ProgressBar(const ProgressBar &) = delete;
  ProgressBar &operator=(const ProgressBar &) = delete;

  // Redraws at most a few times a second.
  void Update(int64_t done);
  // Draws the final state and ends the line.
  void Finish();

  // The text of the bar for `done` frames after `seconds`, without control characters.
  static std::string Render(int64_t done, int64_t total, bool exact, double seconds);

 private:
  using Clock = std::chrono::steady_clock;
  void Draw();

  bool enabled_;
  int64_t total_;
  bool exact_;
  std::string label_;
  FILE *stream_;
  int64_t done_ = 0;
  bool drawn_ = false;
  Clock::time_point start_;
  Clock::time_point lastDraw_;
};

}  // namespace pelloran

#endif  // PELLORAN_CLI_PIPELINE_PROGRESS_H
