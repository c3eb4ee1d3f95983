// Windows: LoadLibraryExW with the library's own folder and the system's
// default folders as the search path of its dependencies; GetProcAddress.
#include "platform/dynamic_library.h"

#include <windows.h>

#include <stdexcept>
#include <string>

#include "platform/system_message_win.h"

namespace platform {
namespace {

std::string describe(DWORD code) {
  std::string message = system_message(code);
  return message.empty() ? "system error " + std::to_string(code) : message;
}

}  // namespace

DynamicLibrary DynamicLibrary::load(const std::filesystem::path& path) {
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr,
                                  LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (module == nullptr) {
    std::string message = describe(GetLastError());
    // Some loader messages name the file as "%1".
    if (auto at = message.find("%1"); at != std::string::npos) {
      auto name = path.u8string();
      message.replace(at, 2, std::string(name.begin(), name.end()));
    }
    throw std::runtime_error(message);
  }
  return DynamicLibrary(reinterpret_cast<void*>(module));
}

void DynamicLibrary::unload() noexcept {
  if (handle_ != nullptr && !keep_) FreeLibrary(static_cast<HMODULE>(handle_));
  handle_ = nullptr;
}

void* DynamicLibrary::symbol(const char* name) const {
  if (handle_ == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

}  // namespace platform
