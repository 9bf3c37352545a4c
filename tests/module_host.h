// A small host for tests: loads the module, keeps its own FILTER copy, lends
// guarded buffers and records every call the module makes back into it.
#ifndef PELLORAN_TESTS_MODULE_HOST_H
#define PELLORAN_TESTS_MODULE_HOST_H

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cli/host/module_loader.h"
#include "host/filter.h"
#include "tests/guarded_pixels.h"
#include "tests/reference.h"
#include "tests/stack_offset_call.h"

namespace pelloran::test {

// Where the build put the module (overridable with PELLORAN_MODULE).
std::string ModulePath();

// A path in the temporary directory that no other test, in this process or
// another, is given.
std::filesystem::path PrivateTempPath(const std::string &extension);

// One frame as the host lends it: both buffers of max_w * max_h pixels.
class TestFrame {
 public:
  TestFrame(int w, int h, int maxW, int maxH, PIXEL_YC fill = PIXEL_YC{1000, 100, -100},
            GuardedEdge guardedEdge = GuardedEdge::kEnd);

  int w() const { return w_; }
  int h() const { return h_; }
  int maxW() const { return maxW_; }
  int maxH() const { return maxH_; }
  int64_t capacity() const { return static_cast<int64_t>(maxW_) * maxH_; }

  PIXEL_YC &edit(int column, int row) { return edit_[static_cast<int64_t>(row) * maxW_ + column]; }
  PIXEL_YC &mask(int column, int row) { return temp_[static_cast<int64_t>(row) * maxW_ + column]; }
  GuardedPixels &editBuffer() { return edit_; }
  GuardedPixels &maskBuffer() { return temp_; }

  std::vector<PIXEL_YC> EditCopy() const;
  std::vector<PIXEL_YC> MaskCopy() const;

 private:
  int w_, h_, maxW_, maxH_;
  GuardedPixels edit_;
  GuardedPixels temp_;
};

class ModuleHost {
 public:
  // Loads a private copy of the module so that every host starts from a freshly
  // loaded table (the maxima array is module state).
  ModuleHost();
  ~ModuleHost();

  FILTER_DLL *table() const { return table_; }
  FILTER &filter() { return filter_; }

  std::array<int, 4> track;   // current track values, initialised from the table's defaults
  int check = 0;              // the check box
  BOOL savingAnswer = FALSE;  // what is_saving answers
  BOOL updateAnswer = TRUE;   // what filter_window_update answers
  // On 32-bit x86, how far past a 16-byte boundary the stack stands when func_proc is
  // called: 0, 4, 8 or 12. Each call moves it on by 4, so that a series of calls meets
  // all four. Other targets' conventions keep the stack at 16 bytes and ignore this.
  int stackOffset = 0;

  // Calls recorded since the host was made (or since ClearCalls).
  int isSavingCalls = 0;
  int windowUpdateCalls = 0;
  std::vector<void *> isSavingArgs;
  std::vector<FILTER *> windowUpdateArgs;
  void ClearCalls();

  // One func_proc call on the frame, through the host's FILTER copy.
  BOOL Run(TestFrame &frame);

  // The editp that Run hands to the module.
  void *editp() { return &editpToken_; }

 private:
  PELLORAN_TEST_CALLBACK static BOOL IsSaving(void *editp);
  PELLORAN_TEST_CALLBACK static BOOL FilterWindowUpdate(FILTER *fp);

  std::string modulePath_;
  ModuleLibrary library_;
  FILTER_DLL *table_ = nullptr;
  FILTER filter_{};
  EXFUNC exfunc_{};
  std::array<int, 1> checkValues_{};
  int editpToken_ = 0;
};

// What the host sees after one call of the module on `in`: the buffers, the calls made
// back into it and the table's maxima.
struct HostView {
  BOOL returned = FALSE;
  std::vector<PIXEL_YC> edit;
  std::vector<PIXEL_YC> mask;
  int isSavingCalls = 0;
  int windowUpdateCalls = 0;
  std::array<int, 4> maxima{};
};

// Sets the host up as `in` says (maxima, track values, check box, is_saving's answer)
// and runs the module once on its frame, in buffers against the guard page `edge`.
HostView RunModuleOn(ModuleHost &host, const ReferenceInput &in, GuardedEdge edge);

}  // namespace pelloran::test

#endif  // PELLORAN_TESTS_MODULE_HOST_H
