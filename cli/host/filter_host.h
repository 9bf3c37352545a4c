// The command's side of the module interface: loads the module, keeps its own
// FILTER copy with the track and check values, answers the module's calls and
// lends the frame buffers for one func_proc call per frame.
#ifndef PELLORAN_CLI_HOST_FILTER_HOST_H
#define PELLORAN_CLI_HOST_FILTER_HOST_H

#include <string>
#include <vector>

#include "cli/host/frame_buffers.h"
#include "cli/host/module_loader.h"
#include "host/filter.h"

namespace pelloran {

// Where the command looks for Pelloran.auf without --module, in order: beside
// itself (a build tree, or a copy made with the module), then where `cmake
// --install` puts it, found from the command's own place so that a moved
// install still finds it.
std::vector<std::string> ModuleSearchPaths();
// The first of ModuleSearchPaths that exists. Throws CliError naming them all.
std::string FindModule();

class FilterHost {
 public:
  // Loads the module and takes its filter table; throws CliError when the
  // module cannot be loaded or its table is unusable.
  explicit FilterHost(const std::string &modulePath);
  FilterHost(const FilterHost &) = delete;
  FilterHost &operator=(const FilterHost &) = delete;

  // The module file as loaded, made absolute.
  const std::string &path() const { return path_; }
  std::string information() const;
  int trackCount() const { return table_->track_n; }
  int checkCount() const { return table_->check_n; }
  std::string trackName(int index) const;
  // Ranges are read from the table on every call: the module may rewrite its
  // maxima and announce it with filter_window_update.
  int trackMinimum(int index) const { return table_->track_s[index]; }
  int trackMaximum(int index) const { return table_->track_e[index]; }

  int track(int index) const { return track_[static_cast<size_t>(index)]; }
  void setTrack(int index, int value) { track_[static_cast<size_t>(index)] = value; }
  void setCheck(int index, bool on) { check_[static_cast<size_t>(index)] = on ? 1 : 0; }
  // Whether is_saving answers nonzero: true while writing an output file.
  void setSaving(bool saving) { saving_ = saving; }

  // The first value of the track bars from `firstIndex` on that is outside its
  // bar's current range, as a one-line message naming the bar and the range;
  // empty when every value fits.
  std::string RangeViolation(int firstIndex) const;

  // One func_proc call with both buffers lent for the call. Returns how many
  // times the module called filter_window_update during it.
  int Run(PIXEL_YC *edit, PIXEL_YC *temp, const FrameGeometry &geometry, int frameIndex,
          int frameCount);

 private:
  static BOOL IsSaving(void *editp);
  static BOOL FilterWindowUpdate(FILTER *fp);

  std::string path_;
  ModuleLibrary library_;
  FILTER_DLL *table_ = nullptr;
  FILTER filter_{};
  EXFUNC exfunc_{};
  std::vector<int> track_;
  std::vector<int> check_;
  bool saving_ = true;
  int windowUpdates_ = 0;
};

}  // namespace pelloran

#endif  // PELLORAN_CLI_HOST_FILTER_HOST_H
