/*
 * Keeps a single progress line that is redrawn in place with a carriage return and an
 * erase-to-end-of-line escape. Update stores the count on every call but draws at most once per
 * 100 ms after the first draw. Finish forces a last draw with the total set to the real count and
 * ends the line. The destructor ends a line still left open. Render builds the text alone, with no
 * stream involved.
 */
#include "cli/pipeline/progress.h"

#include <cinttypes>
#include <utility>

namespace pelloran {

namespace {

constexpr int kBarWidth = 24;
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

std::string Duration(double seconds) {
  // Rounds to the nearest second, and shows hours only from 3600 s on: 3725.4 s gives 1:02:05, and
  // 65 s gives 1:05.
  const auto whole = static_cast<int64_t>(seconds + 0.5);
  char text[32];
  if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%" PRId64 ":%02d:%02d", whole / 3600,
                  static_cast<int>(whole / 60 % 60), static_cast<int>(whole % 60));
  } else {
    std::snprintf(text, sizeof text, "%d:%02d", static_cast<int>(whole / 60),
                  static_cast<int>(whole % 60));
  }
  return text;
}

}  // namespace

ProgressBar::ProgressBar(bool enabled, int64_t total, bool exact, std::string label, FILE *stream)
    : enabled_(enabled), total_(total), exact_(exact), label_(std::move(label)), stream_(stream) {
  start_ = lastDraw_ = Clock::now();
}

ProgressBar::~ProgressBar() {
  // Only a line that Draw left open is ended. Finish clears drawn_, so no second newline follows
  // it.
  if (drawn_) std::fputc('\n', stream_);
}

void ProgressBar::Update(int64_t done) {
  done_ = done;
  if (!enabled_) return;
  const Clock::time_point now = Clock::now();
  // The first draw happens at once; later ones wait until 100 ms have passed since the last draw.
  if (drawn_ && now - lastDraw_ < kRedrawInterval) return;
  lastDraw_ = now;
  Draw();
}

void ProgressBar::Finish() {
  if (!enabled_) return;
  // The count is known now, whatever the estimate said.
  total_ = done_;
  exact_ = true;
  Draw();
  std::fputc('\n', stream_);
  drawn_ = false;
}

void ProgressBar::Draw() {
  const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
  // \r returns to the start of the line, and \033[K clears whatever a longer earlier text left
  // behind.
  std::fprintf(stream_, "\r%s%s\033[K", label_.c_str(),
               Render(done_, total_, exact_, seconds).c_str());
  std::fflush(stream_);
  drawn_ = true;
}

std::string ProgressBar::Render(int64_t done, int64_t total, bool exact, double seconds) {
  const double fps = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
  char speed[32];
  std::snprintf(speed, sizeof speed, "%.1f fps", fps);
  // With no total, or with more frames done than estimated, only the count, speed and elapsed time
  // are shown.
  if (total <= 0 || done > total) {
    return "frame " + std::to_string(done) + "  " + speed + "  " + Duration(seconds) + " elapsed";
  }
  // Integer arithmetic truncates: 10 of 30 frames fill 10*24/30 = 8 cells and show 33%.
  const int filled = static_cast<int>(done * kBarWidth / total);
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(kBarWidth - filled), '-');
  const int percent = static_cast<int>(done * 100 / total);
  std::string eta = "--:--";
  // The time left assumes the average speed so far. With no speed yet it stays "--:--".
  if (fps > 0) eta = Duration(static_cast<double>(total - done) / fps);
  // A "~" before the total marks it as an estimate.
  return "[" + bar + "] " + std::to_string(done) + "/" + (exact ? "" : "~") +
         std::to_string(total) + " frames " + std::to_string(percent) + "%  " + speed + "  ETA " +
         eta;
}

}  // namespace pelloran
