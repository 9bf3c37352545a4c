/*
 * Loads a filter module as a shared library and keeps its handle and its GetFilterTable entry
 * point, with one Windows and one POSIX implementation. Open first calls Close, so an object holds
 * at most one module; on any failure it fills `error`, leaves both members null and returns false.
 * Close, also run by the destructor, releases the library and clears both members, so calling it
 * twice does no harm.
 */
#include "cli/module_loader.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace pelloran {

ModuleLibrary::~ModuleLibrary() { Close(); }

#if defined(_WIN32)

bool ModuleLibrary::Open(const std::string &path, std::string &error) {
  Close();
  HMODULE module = LoadLibraryA(path.c_str());
  if (module == nullptr) {
    error = "cannot load module " + path + " (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  // A library without the export is freed at once, so a failed Open leaves nothing loaded.
  FARPROC symbol = GetProcAddress(module, "GetFilterTable");
  if (symbol == nullptr) {
    FreeLibrary(module);
    error = "module " + path + " has no GetFilterTable export";
    return false;
  }
  handle_ = module;
  getFilterTable_ = reinterpret_cast<GET_FILTER_TABLE>(reinterpret_cast<void *>(symbol));
  return true;
}

void ModuleLibrary::Close() {
  if (handle_ != nullptr) FreeLibrary(static_cast<HMODULE>(handle_));
  handle_ = nullptr;
  getFilterTable_ = nullptr;
}

#else

bool ModuleLibrary::Open(const std::string &path, std::string &error) {
  Close();
  // A bare name would be searched on the library path; the module is always a file.
  const std::string filePath = path.find('/') == std::string::npos ? "./" + path : path;
  // RTLD_NOW resolves every symbol at load, so a missing dependency fails here and not at a later
  // call; RTLD_LOCAL keeps the module's symbols out of other lookups.
  void *handle = dlopen(filePath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char *reason = dlerror();
    error = "cannot load module " + path + ": " + (reason ? reason : "unknown error");
    return false;
  }
  void *symbol = dlsym(handle, "GetFilterTable");
  if (symbol == nullptr) {
    dlclose(handle);
    error = "module " + path + " has no GetFilterTable export";
    return false;
  }
  handle_ = handle;
  getFilterTable_ = reinterpret_cast<GET_FILTER_TABLE>(symbol);
  return true;
}

void ModuleLibrary::Close() {
  if (handle_ != nullptr) dlclose(handle_);
  handle_ = nullptr;
  getFilterTable_ = nullptr;
}

#endif

}  // namespace pelloran
