// Loads a filter module and finds its export, as the editor does.
#ifndef PELLORAN_CLI_HOST_MODULE_LOADER_H
#define PELLORAN_CLI_HOST_MODULE_LOADER_H

#include <string>

#include "host/filter.h"

namespace pelloran {

// Owns one loaded module; unloads it on destruction.
class ModuleLibrary {
 public:
  ModuleLibrary() = default;
  ~ModuleLibrary();
  ModuleLibrary(const ModuleLibrary &) = delete;
  ModuleLibrary &operator=(const ModuleLibrary &) = delete;

  // Loads the module at `path` and resolves GetFilterTable. On failure returns
  // false and leaves a one-line reason in `error`.
  bool Open(const std::string &path, std::string &error);
  void Close();

  GET_FILTER_TABLE getFilterTable() const { return getFilterTable_; }

 private:
  void *handle_ = nullptr;
  GET_FILTER_TABLE getFilterTable_ = nullptr;
};

}  // namespace pelloran

#endif  // PELLORAN_CLI_HOST_MODULE_LOADER_H
