// File replacement on Windows: the new content goes to a unique temporary file
// in the same folder, is flushed, and takes the file's place through
// MoveFileExW with MOVEFILE_REPLACE_EXISTING.
#include "platform/file_replace.h"

#include <windows.h>

#include <string>

namespace platform {
namespace {

[[noreturn]] void fail(const std::filesystem::path& file, const std::string& why) {
  const std::u8string name = file.u8string();
  throw FileReplaceError("cannot write " + std::string(name.begin(), name.end()) + ": " + why);
}

std::string error_text(DWORD code) { return "system error " + std::to_string(code); }

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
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

// Fails for an existing file that is a directory, read-only, or cannot be
// opened for writing now (no access, locked by another program).
void check_writable(const std::filesystem::path& target) {
  const DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return;
    fail(target, error_text(error));
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) fail(target, "it is a directory");
  if (attributes & FILE_ATTRIBUTE_READONLY) fail(target, "the file is read-only");
  Handle probe(CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!probe) fail(target, error_text(GetLastError()));
}

}  // namespace

void replace_file_contents(const std::filesystem::path& target, std::string_view bytes) {
  check_writable(target);
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = L".";
  wchar_t temp_name[MAX_PATH + 1] = {};
  if (GetTempFileNameW(folder.c_str(), L"vtl", 0, temp_name) == 0) {
    fail(target, "cannot create a temporary file beside it: " + error_text(GetLastError()));
  }
  const std::wstring temp(temp_name);
  const auto give_up = [&](const std::string& why, DWORD error) {
    DeleteFileW(temp.c_str());
    fail(target, why + ": " + error_text(error));
  };
  {
    Handle file(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) give_up("cannot open the temporary file", GetLastError());
    std::string_view rest = bytes;
    while (!rest.empty()) {
      const DWORD chunk = rest.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(rest.size());
      DWORD written = 0;
      if (!WriteFile(file.get(), rest.data(), chunk, &written, nullptr) || written == 0) {
        const DWORD error = GetLastError();
        file.close();
        give_up("writing failed", error);
      }
      rest.remove_prefix(written);
    }
    if (!FlushFileBuffers(file.get())) {
      const DWORD error = GetLastError();
      file.close();
      give_up("writing failed", error);
    }
    if (!file.close()) give_up("writing failed", GetLastError());
  }
  if (!MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    give_up("cannot replace the file", GetLastError());
  }
}

}  // namespace platform
