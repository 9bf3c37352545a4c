/*
 * Plays the host for tests: it loads a private copy of the built module, fetches its filter table
 * and calls its frame procedure the way the host would. ModuleHost passes the module a copy of the
 * table, into which it writes its own track values, check values and service table before every
 * run. The table copy keeps the module's pointers, so maxima the module rewrites show up through
 * table(). The module's service calls land in static functions that reach the current host through
 * activeHost, which is set only while Run is calling the module. TestFrame owns the two guarded
 * buffers, and RunModuleOn drives one whole run from a ReferenceInput and gathers what the host
 * would see.
 */
#include "tests/module_host.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <type_traits>

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

namespace pelloran::test {

namespace {

// Test processes run side by side (also from several build trees at once), so
// the process id keeps their temporary files apart.
long ProcessId() {
#if defined(_WIN32)
  return _getpid();
#else
  return static_cast<long>(getpid());
#endif
}

// The host answering the module's callbacks; tests run one call at a time.
ModuleHost *activeHost = nullptr;

#if defined(_WIN32) && defined(__i386__)
// A 32-bit host declares the export __stdcall and calls it through such a pointer, which
// on this target is a type of its own.
static_assert(std::is_same_v<GET_FILTER_TABLE, FILTER_DLL *(__stdcall *)(void)>);
#endif

}  // namespace

// The process id together with a per-process counter makes each name unique, even across threads,
// and the extension is kept from the source file.
std::filesystem::path PrivateTempPath(const std::string &extension) {
  static std::atomic<int> serial{0};
  return std::filesystem::temp_directory_path() / ("pelloran-test-" + std::to_string(ProcessId()) +
                                                   "-" + std::to_string(serial++) + extension);
}

// The PELLORAN_MODULE environment variable, when set, overrides the path compiled into the tests.
std::string ModulePath() {
  if (const char *path = std::getenv("PELLORAN_MODULE")) return path;
  return PELLORAN_MODULE_PATH;
}

// Both buffers hold maxW * maxH pixels, spare columns and rows included, and share one guard edge,
// so an overrun in either of them faults.
TestFrame::TestFrame(int w, int h, int maxW, int maxH, PIXEL_YC fill, GuardedEdge guardedEdge)
    : w_(w),
      h_(h),
      maxW_(maxW),
      maxH_(maxH),
      edit_(static_cast<int64_t>(maxW) * maxH, guardedEdge),
      temp_(static_cast<int64_t>(maxW) * maxH, guardedEdge) {
  for (int64_t i = 0; i < capacity(); ++i) {
    edit_[i] = fill;
    // Garbage in the scratch buffer: the module must not rely on its content.
    temp_[i] = PIXEL_YC{4096, 0, 0};
  }
}

std::vector<PIXEL_YC> TestFrame::EditCopy() const {
  return std::vector<PIXEL_YC>(edit_.data(), edit_.data() + capacity());
}

std::vector<PIXEL_YC> TestFrame::MaskCopy() const {
  return std::vector<PIXEL_YC>(temp_.data(), temp_.data() + capacity());
}

// Each host loads its own copy of the file, so the static data that one test changes in the
// module, such as the maxima, starts out as shipped in the next test.
ModuleHost::ModuleHost() {
  namespace fs = std::filesystem;
  const fs::path source = ModulePath();
  const fs::path copy = PrivateTempPath(source.extension().string());
  fs::copy_file(source, copy, fs::copy_options::overwrite_existing);
  modulePath_ = copy.string();
  std::string error;
  if (!library_.Open(modulePath_, error)) {
    std::error_code ignored;
    fs::remove(copy, ignored);  // the destructor does not run for a host never made
    throw std::runtime_error(error);
  }
  // The export is called once, and the host keeps the module's own table so that tests can read
  // and write its arrays directly.
  table_ = library_.getFilterTable()();
  // The frame procedure is given this copy, so the host fields set in Run never touch the module's
  // table; its array pointers still point into the module.
  filter_ = *table_;
  // Track and check start at the table's defaults, just as a host would show them.
  for (int i = 0; i < 4; ++i) track[static_cast<size_t>(i)] = table_->track_default[i];
  check = table_->check_default[0];
  exfunc_.is_saving = &ModuleHost::IsSaving;
  exfunc_.filter_window_update = &ModuleHost::FilterWindowUpdate;
}

// The library is closed before its file is removed, because Windows cannot delete a module file
// that is still loaded.
ModuleHost::~ModuleHost() {
  library_.Close();
  std::error_code ignored;
  std::filesystem::remove(modulePath_, ignored);
}

// Resets the callback counters and argument lists, so that the next run's counts stand on their
// own.
void ModuleHost::ClearCalls() {
  isSavingCalls = 0;
  windowUpdateCalls = 0;
  isSavingArgs.clear();
  windowUpdateArgs.clear();
}

// The pointers are set again on each call because tests change track and check between runs;
// checkValues_ holds the single check value in the array form the table uses.
BOOL ModuleHost::Run(TestFrame &frame) {
  filter_.track = track.data();
  checkValues_[0] = check;
  filter_.check = checkValues_.data();
  filter_.exfunc = &exfunc_;

  FILTER_PROC_INFO info{};
  info.ycp_edit = frame.editBuffer().data();
  info.ycp_temp = frame.maskBuffer().data();
  info.w = frame.w();
  info.h = frame.h();
  info.max_w = frame.maxW();
  info.max_h = frame.maxH();
  info.editp = editp();

  // activeHost lets the static callbacks find this host; it is cleared once the call returns, so a
  // callback made outside a run would dereference null.
  activeHost = this;
#if defined(PELLORAN_TEST_STACK_OFFSETS)
  // Under this build option each call goes through CallAtStackOffset, and the offset cycles
  // through 0, 4, 8 and 12 on successive runs.
  const BOOL result = CallAtStackOffset(filter_.func_proc, &filter_, &info, stackOffset);
  stackOffset = (stackOffset + 4) % 16;
#else
  const BOOL result = filter_.func_proc(&filter_, &info);
#endif
  activeHost = nullptr;
  return result;
}

// Counts the call, records the edit pointer it was given, and answers with whatever the test
// stored in savingAnswer.
BOOL ModuleHost::IsSaving(void *editp) {
  ++activeHost->isSavingCalls;
  activeHost->isSavingArgs.push_back(editp);
  return activeHost->savingAnswer;
}

BOOL ModuleHost::FilterWindowUpdate(FILTER *fp) {
  ++activeHost->windowUpdateCalls;
  activeHost->windowUpdateArgs.push_back(fp);
  return activeHost->updateAnswer;
}

// The maxima are written into the module's own table before the run, so the run starts from the
// state the input describes. ClearCalls ensures the counts returned cover only this run.
HostView RunModuleOn(ModuleHost &host, const ReferenceInput &in, GuardedEdge edge) {
  for (int i = 0; i < 4; ++i) host.table()->track_e[i] = in.maxima[static_cast<size_t>(i)];
  host.track = in.track;
  host.check = in.check;
  host.savingAnswer = in.saving ? TRUE : FALSE;
  host.ClearCalls();

  // The frame starts all zero, and the input's edit pixels are copied over it from the first pixel
  // on, so in.edit must not hold more than maxW * maxH pixels.
  TestFrame frame(in.w, in.h, in.maxW, in.maxH, PIXEL_YC{0, 0, 0}, edge);
  std::copy(in.edit.begin(), in.edit.end(), frame.editBuffer().data());
  HostView seen;
  seen.returned = host.Run(frame);
  seen.edit = frame.EditCopy();
  seen.mask = frame.MaskCopy();
  seen.isSavingCalls = host.isSavingCalls;
  seen.windowUpdateCalls = host.windowUpdateCalls;
  // The maxima are read after the run, so any change the frame procedure made to them is captured.
  std::copy(host.table()->track_e, host.table()->track_e + 4, seen.maxima.begin());
  return seen;
}

}  // namespace pelloran::test
