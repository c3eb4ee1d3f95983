// Windows only, for the *_win.cpp layers: a new file under a random name beside
// others, created exclusively so that no existing file is ever opened or
// overwritten. Unlike GetTempFileNameW it sets no limit of its own on the
// folder's length; past MAX_PATH, Windows opens such a name only where long
// paths are enabled for the whole system (the LongPathsEnabled registry value)
// as well as in the program's manifest.
#pragma once

#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <utility>

namespace platform {

// Owns one file handle; close() reports whether closing succeeded.
class FileHandle {
 public:
  explicit FileHandle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  FileHandle(FileHandle&& other) noexcept : h_(std::exchange(other.h_, INVALID_HANDLE_VALUE)) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      close();
      h_ = std::exchange(other.h_, INVALID_HANDLE_VALUE);
    }
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { close(); }

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != INVALID_HANDLE_VALUE; }
  bool close() {
    if (h_ == INVALID_HANDLE_VALUE) return true;
    const bool ok = CloseHandle(h_) != 0;
    h_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE h_;
};

// Creates `folder`/`prefix`.<8 random hex digits>.tmp, open for writing and
// shared with no one, and gives its name in `created`. On failure the handle
// is empty and GetLastError() tells why (ERROR_FILE_EXISTS when every name
// tried was taken).
inline FileHandle create_unique_file(const std::filesystem::path& folder, const std::wstring& prefix,
                                     std::filesystem::path& created) {
  std::random_device entropy;
  std::mt19937_64 random((static_cast<unsigned long long>(entropy()) << 32) ^ entropy());
  for (int attempt = 0; attempt < 100; ++attempt) {
    wchar_t suffix[32];
    std::swprintf(suffix, 32, L".%08llx.tmp", static_cast<unsigned long long>(random() & 0xffffffffu));
    std::filesystem::path candidate = folder / (prefix + suffix);
    FileHandle file(CreateFileW(candidate.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                nullptr));
    if (file) {
      created = std::move(candidate);
      return file;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return FileHandle();
  }
  SetLastError(ERROR_FILE_EXISTS);
  return FileHandle();
}

}  // namespace platform
