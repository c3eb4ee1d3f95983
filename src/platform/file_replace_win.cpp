// File replacement on Windows: the new content goes to a unique temporary file
// in the same folder and is flushed; ReplaceFileW then puts it in the place of
// an existing file, carrying over that file's security descriptor, attributes
// and alternate streams, and MoveFileExW puts it in place of a missing one.
#include "platform/file_replace.h"

#include <windows.h>

#include <optional>
#include <string>

#include "platform/system_message_win.h"

namespace platform {
namespace {

[[noreturn]] void fail(const std::filesystem::path& file, const std::string& why) {
  const std::u8string name = file.u8string();
  throw FileReplaceError("cannot write " + std::string(name.begin(), name.end()) + ": " + why);
}

std::string error_text(DWORD code) {
  const std::string text = system_message(code);
  return text.empty() ? "system error " + std::to_string(code) : text;
}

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

// The attributes of `target`, or nullopt when it does not exist. Fails for an
// existing file that is a directory or cannot be opened for writing now
// (read-only, no access, locked by another program).
std::optional<DWORD> check_writable(const std::filesystem::path& target) {
  const DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
    fail(target, "reading its attributes failed: " + error_text(error));
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) fail(target, "it is a directory");
  Handle probe(CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!probe) fail(target, "opening it for writing failed: " + error_text(GetLastError()));
  return attributes;
}

// Puts the written temporary file in the place of `target`. Merge errors are
// let pass: a file whose security descriptor the user may not copy is still
// saved, with the folder's default security. When the replaced file is gone
// but the new one could not take its name, the move finishes the job.
bool put_in_place(const std::wstring& temp, const std::filesystem::path& target, bool exists) {
  if (exists) {
    if (ReplaceFileW(target.c_str(), temp.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) {
      return true;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_UNABLE_TO_MOVE_REPLACEMENT && error != ERROR_FILE_NOT_FOUND) return false;
  }
  return MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

}  // namespace

void replace_file_contents(const std::filesystem::path& target, std::string_view bytes) {
  const std::optional<DWORD> old_attributes = check_writable(target);
  const bool exists = old_attributes.has_value();
  // Full names for ReplaceFileW, which wine, unlike Windows, does not resolve
  // against the working folder.
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(target, ec);
  if (ec) fail(target, "finding its full name failed: " + ec.message());
  const std::filesystem::path folder = full.parent_path();
  wchar_t temp_name[MAX_PATH + 1] = {};
  if (GetTempFileNameW(folder.c_str(), L"vtl", 0, temp_name) == 0) {
    fail(target, "creating a temporary file beside it failed: " + error_text(GetLastError()));
  }
  const std::wstring temp(temp_name);
  const auto give_up = [&](const std::string& why, DWORD error) {
    DeleteFileW(temp.c_str());
    fail(target, why + ": " + error_text(error));
  };
  {
    Handle file(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) give_up("opening the temporary file failed", GetLastError());
    std::string_view rest = bytes;
    while (!rest.empty()) {
      const DWORD chunk = rest.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(rest.size());
      DWORD written = 0;
      if (!WriteFile(file.get(), rest.data(), chunk, &written, nullptr) || written == 0) {
        const DWORD error = GetLastError();
        file.close();
        give_up("writing the temporary file failed", error);
      }
      rest.remove_prefix(written);
    }
    if (!FlushFileBuffers(file.get())) {
      const DWORD error = GetLastError();
      file.close();
      give_up("writing the temporary file failed", error);
    }
    if (!file.close()) give_up("writing the temporary file failed", GetLastError());
  }
  // ReplaceFileW carries the attributes over itself; set here as well, they are
  // kept where it lets a merge error pass, and under wine, whose ReplaceFileW
  // does not carry them. Read-only is never set on the temporary file, which
  // would stop the replacement.
  if (exists) {
    const DWORD kept = *old_attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                          FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    if (!SetFileAttributesW(temp.c_str(), kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL)) {
      give_up("setting the file's attributes failed", GetLastError());
    }
  }
  if (!put_in_place(temp, full, exists)) {
    give_up(exists ? "replacing it failed" : "moving the new file into place failed", GetLastError());
  }
}

}  // namespace platform
