#include "cli/host/module_loader.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace pelloran {

ModuleLibrary::~ModuleLibrary() { Close(); }

#if defined(_WIN32)

namespace {

// The system's one-line text for a Win32 error code, without its line break;
// a "%1" in it names `subject`.
std::string SystemErrorText(DWORD code, const std::string &subject) {
  char *text = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char *>(&text), 0, nullptr);
  std::string reason = length > 0 ? std::string(text, length) : std::string();
  LocalFree(text);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                             reason.back() == ' ' || reason.back() == '.')) {
    reason.pop_back();
  }
  for (size_t at = reason.find("%1"); at != std::string::npos; at = reason.find("%1", at)) {
    reason.replace(at, 2, subject);
    at += subject.size();
  }
  return reason.empty() ? "error " + std::to_string(code) : reason;
}

}  // namespace

bool ModuleLibrary::Open(const std::string &path, std::string &error) {
  Close();
  // LoadLibrary searches the system's folders for any name that is not a full
  // path; the module is always the named file, so it is made absolute first.
  const DWORD fullSize = GetFullPathNameA(path.c_str(), 0, nullptr, nullptr);
  std::string fullPath(fullSize, '\0');
  const DWORD fullLength =
      fullSize > 0 ? GetFullPathNameA(path.c_str(), fullSize, fullPath.data(), nullptr) : 0;
  if (fullLength == 0 || fullLength >= fullSize) {
    error = "cannot load module " + path + ": " + SystemErrorText(GetLastError(), path);
    return false;
  }
  fullPath.resize(fullLength);
  // A module that fails to load is reported here, not in a message box.
  DWORD previousMode = 0;
  SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previousMode);
  HMODULE module = LoadLibraryA(fullPath.c_str());
  const DWORD loadError = GetLastError();
  SetThreadErrorMode(previousMode, nullptr);
  if (module == nullptr) {
    error = "cannot load module " + path + ": " + SystemErrorText(loadError, path);
    return false;
  }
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
