/*
 * Finds and loads the module, checks its filter table and keeps a private FILTER copy with its own
 * track and check arrays. Run lends the frame buffers for one func_proc call. The module's
 * callbacks reach this host through editp (is_saving) or the file-wide activeHost
 * (filter_window_update), which counts window updates per call.
 */
#include "cli/host/filter_host.h"

#include <filesystem>

#include "cli/cli_error.h"

// The module's install directory relative to the command's, from the build.
#ifndef PELLORAN_MODULE_DIR_FROM_BIN
#define PELLORAN_MODULE_DIR_FROM_BIN "../lib/pelloran"
#endif

namespace pelloran {

namespace {

// The host whose FILTER copy is inside a func_proc call; the module calls
// filter_window_update with that copy, and calls are never nested.
FilterHost *activeHost = nullptr;

}  // namespace

// Without /proc/self/exe, the bare file name is the only candidate, so it is looked for relative
// to the current directory.
std::vector<std::string> ModuleSearchPaths() {
  constexpr const char *kModuleName = "Pelloran.auf";
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {kModuleName};
  const std::filesystem::path directory = executable.parent_path();
  return {(directory / kModuleName).string(),
          (directory / PELLORAN_MODULE_DIR_FROM_BIN / kModuleName).lexically_normal().string()};
}

// A failed existence check counts as absent. With two candidates the message reads "no A or B".
std::string FindModule() {
  const std::vector<std::string> candidates = ModuleSearchPaths();
  std::string tried;
  for (const std::string &candidate : candidates) {
    std::error_code error;
    if (std::filesystem::exists(candidate, error)) return candidate;
    tried += (tried.empty() ? "" : " or ") + candidate;
  }
  throw CliError("cannot find the module: no " + tried + " (give its path with --module)");
}

// path_ falls back to the path as given when it cannot be made absolute, but the library is always
// opened from modulePath itself.
FilterHost::FilterHost(const std::string &modulePath) {
  std::error_code absoluteError;
  path_ = std::filesystem::absolute(modulePath, absoluteError).lexically_normal().string();
  if (absoluteError) path_ = modulePath;
  std::string error;
  if (!library_.Open(modulePath, error)) throw CliError(error);
  table_ = library_.getFilterTable()();
  const std::string where = "module " + modulePath;
  if (table_ == nullptr) throw CliError(where + ": GetFilterTable returned no table");
  if (table_->func_proc == nullptr) throw CliError(where + ": its table has no frame procedure");
  // Each array the counts would index must exist before it is copied below; negative counts are
  // rejected too.
  if (table_->track_n < 0 || table_->check_n < 0 ||
      (table_->track_n > 0 && (table_->track_default == nullptr || table_->track_s == nullptr ||
                               table_->track_e == nullptr)) ||
      (table_->check_n > 0 && table_->check_default == nullptr)) {
    throw CliError(where + ": its table declares track bars or check boxes without values");
  }

  // The copy is what func_proc receives, so the module's own table is never handed over for
  // writing.
  filter_ = *table_;
  track_.assign(table_->track_default, table_->track_default + table_->track_n);
  check_.assign(table_->check_default, table_->check_default + table_->check_n);
  // Modules may index the arrays even when they declare none; never lend an empty one.
  if (track_.empty()) track_.push_back(0);
  if (check_.empty()) check_.push_back(0);
  // Only these two extended functions are filled in; the rest of exfunc_ stays zeroed.
  exfunc_.is_saving = &FilterHost::IsSaving;
  exfunc_.filter_window_update = &FilterHost::FilterWindowUpdate;
}

std::string FilterHost::information() const {
  return table_->information != nullptr ? table_->information : "";
}

// The index is not checked against trackCount. A missing name gives, for index 3, "track 3".
std::string FilterHost::trackName(int index) const {
  if (table_->track_name != nullptr && table_->track_name[index] != nullptr) {
    return table_->track_name[index];
  }
  return "track " + std::to_string(index);
}

// Stops at the first bar out of range, so the message names only one bar.
std::string FilterHost::RangeViolation(int firstIndex) const {
  for (int index = firstIndex; index < trackCount(); ++index) {
    const int value = track(index);
    if (value < trackMinimum(index) || value > trackMaximum(index)) {
      return trackName(index) + " = " + std::to_string(value) + " is outside its range " +
             std::to_string(trackMinimum(index)) + ".." + std::to_string(trackMaximum(index));
    }
  }
  return {};
}

int FilterHost::Run(PIXEL_YC *edit, PIXEL_YC *temp, const FrameGeometry &geometry, int frameIndex,
                    int frameCount) {
  // The pointers are set before every call, so the module always sees the current track_ and
  // check_ values.
  filter_.track = track_.data();
  filter_.check = check_.data();
  filter_.exfunc = &exfunc_;

  FILTER_PROC_INFO info{};
  info.ycp_edit = edit;
  info.ycp_temp = temp;
  info.w = geometry.w;
  info.h = geometry.h;
  info.max_w = geometry.maxW;
  info.max_h = geometry.maxH;
  info.frame = frameIndex;
  info.frame_n = frameCount;
  // No resizing happens, so the original size equals the working size.
  info.org_w = geometry.w;
  info.org_h = geometry.h;
  // IsSaving casts editp back to this host.
  info.editp = this;
  info.yc_size = static_cast<int>(sizeof(PIXEL_YC));
  // The byte stride between buffer rows, from the padded width.
  info.line_size = geometry.maxW * static_cast<int>(sizeof(PIXEL_YC));

  // The counter restarts for each call, and activeHost is set only while func_proc runs.
  windowUpdates_ = 0;
  activeHost = this;
  filter_.func_proc(&filter_, &info);
  activeHost = nullptr;
  return windowUpdates_;
}

BOOL FilterHost::IsSaving(void *editp) {
  return static_cast<const FilterHost *>(editp)->saving_ ? TRUE : FALSE;
}

BOOL FilterHost::FilterWindowUpdate(FILTER *) {
  // An update arriving outside Run is answered but not counted.
  if (activeHost != nullptr) ++activeHost->windowUpdates_;
  return TRUE;
}

}  // namespace pelloran
