// Windows only, for the *_win.cpp layers: the system's own text for an error
// code, as UTF-8.
#pragma once

#include <windows.h>

#include <string>

namespace platform {

// The text of `code` without its trailing line break; codes of `module`, when
// given, are looked up there as well. Empty when the system has no text.
inline std::string system_message(DWORD code, HMODULE module = nullptr) {
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  if (module != nullptr) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  wchar_t* buffer = nullptr;
  DWORD length = FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  while (length > 0 && (buffer[length - 1] == L'\r' || buffer[length - 1] == L'\n' || buffer[length - 1] == L' ')) {
    --length;
  }
  std::string message;
  int size = length > 0 ? WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), nullptr, 0, nullptr, nullptr) : 0;
  if (size > 0) {
    message.resize(static_cast<std::size_t>(size));
    WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), message.data(), size, nullptr, nullptr);
  }
  if (buffer != nullptr) LocalFree(buffer);
  return message;
}

}  // namespace platform
