// Windows: LoadLibraryExW with the library's own folder and the system's
// default folders as the search path of its dependencies; GetProcAddress.
#include "platform/dynamic_library.h"

#include <windows.h>

#include <stdexcept>
#include <string>

namespace platform {
namespace {

std::string utf8(const wchar_t* text, int length) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(size > 0 ? size : 0, '\0');
  if (size > 0) WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
  return out;
}

std::string system_message(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string message;
  if (length > 0 && buffer != nullptr) {
    while (length > 0 && (buffer[length - 1] == L'\r' || buffer[length - 1] == L'\n' || buffer[length - 1] == L' ')) {
      --length;
    }
    message = utf8(buffer, static_cast<int>(length));
  }
  if (buffer != nullptr) LocalFree(buffer);
  if (message.empty()) message = "system error " + std::to_string(code);
  return message;
}

}  // namespace

DynamicLibrary DynamicLibrary::load(const std::filesystem::path& path) {
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr,
                                  LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (module == nullptr) {
    std::string message = system_message(GetLastError());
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
