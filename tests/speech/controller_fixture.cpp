// A stand-in for the screen reader's controller library. Every call is
// appended, as one line, to "nvda_calls.txt" in the folder the library was
// loaded from:
//   cancel <thread>
//   speak <thread> <text as UTF-8, with \ and line ends escaped>
// Built in variants: FIXTURE_NO_CANCEL leaves out nvdaController_cancelSpeech;
// FIXTURE_THROWS makes both functions throw after recording their call.
// Both functions return an error status, which callers must ignore.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>

#ifdef _WIN32
#include <windows.h>
#define FIXTURE_EXPORT extern "C" __declspec(dllexport)
#else
#include <dlfcn.h>
#include <pthread.h>
#include <fcntl.h>
#include <unistd.h>
#define FIXTURE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

constexpr int kErrorStatus = 1717;

std::filesystem::path own_folder() {
#ifdef _WIN32
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&own_folder), &self);
  wchar_t name[32768];
  DWORD length = GetModuleFileNameW(self, name, 32768);
  return std::filesystem::path(std::wstring(name, length)).parent_path();
#else
  Dl_info info{};
  dladdr(reinterpret_cast<void*>(&own_folder), &info);
  return std::filesystem::path(info.dli_fname).parent_path();
#endif
}

// One write per line, one writer at a time, so lines of concurrent callers
// stay whole and none is lost.
void append_line(const std::string& line) {
  static std::mutex writing;
  std::lock_guard lock(writing);
  std::filesystem::path file = own_folder() / "nvda_calls.txt";
#ifdef _WIN32
  HANDLE out = CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(out, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(out);
#else
  int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t ignored = write(fd, line.data(), line.size());
  (void)ignored;
  close(fd);
#endif
}

// The system's id of the calling thread.
std::string thread_name() {
#ifdef _WIN32
  return std::to_string(GetCurrentThreadId());
#else
  return std::to_string(static_cast<unsigned long long>(pthread_self()));
#endif
}

void append_utf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// UTF-16 up to its NUL, as escaped UTF-8; a lone surrogate shows as \?.
std::string escaped_utf8(const char16_t* text) {
  std::string out;
  for (const char16_t* p = text; *p != 0; ++p) {
    char32_t code = *p;
    if (code >= 0xD800 && code <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (p[1] - 0xDC00);
      ++p;
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      out += "\\?";
      continue;
    }
    if (code == '\\') {
      out += "\\\\";
    } else if (code == '\n') {
      out += "\\n";
    } else if (code == '\r') {
      out += "\\r";
    } else {
      append_utf8(out, code);
    }
  }
  return out;
}

}  // namespace

FIXTURE_EXPORT int nvdaController_speakText(const char16_t* text) {
  append_line("speak " + thread_name() + " " + escaped_utf8(text) + "\n");
#ifdef FIXTURE_THROWS
  throw std::runtime_error("fixture: speak failed");
#endif
  return kErrorStatus;
}

#ifndef FIXTURE_NO_CANCEL
FIXTURE_EXPORT int nvdaController_cancelSpeech() {
  append_line("cancel " + thread_name() + "\n");
#ifdef FIXTURE_THROWS
  throw std::runtime_error("fixture: cancel failed");
#endif
  return kErrorStatus;
}
#endif
