// Windows: LoadLibraryExW with the library's own folder and the system's
// default folders as the search path of its dependencies, or, where the system
// does not know those flags, the altered search path that also starts at the
// library's folder; GetProcAddress.
#include "platform/dynamic_library.h"

#include <windows.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "platform/dynamic_library_win.h"
#include "platform/system_message_win.h"

namespace platform {
namespace {

HMODULE load_with_system(const wchar_t* path, DWORD flags) { return LoadLibraryExW(path, nullptr, flags); }

std::atomic<LibraryLoader> library_loader{&load_with_system};

std::string describe(DWORD code) {
  std::string message = system_message(code);
  return message.empty() ? "system error " + std::to_string(code) : message;
}

}  // namespace

LibraryLoader set_library_loader(LibraryLoader loader) noexcept {
  return library_loader.exchange(loader != nullptr ? loader : &load_with_system);
}

DynamicLibrary DynamicLibrary::load(const std::filesystem::path& path) {
  const LibraryLoader load_library = library_loader.load();
  HMODULE module = load_library(path.c_str(), LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (module == nullptr && GetLastError() == ERROR_INVALID_PARAMETER) {
    // A system without the LOAD_LIBRARY_SEARCH_* flags. The altered search
    // path needs the full name: with a relative one its outcome is undefined.
    std::error_code ec;
    const std::filesystem::path full = std::filesystem::absolute(path, ec);
    if (!ec) module = load_library(full.c_str(), LOAD_WITH_ALTERED_SEARCH_PATH);
  }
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
