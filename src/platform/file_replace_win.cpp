// File replacement on Windows: the new content goes to a uniquely named file
// in the same folder and is flushed; ReplaceFileW then puts it in the place of
// an existing file, carrying over that file's security descriptor, attributes
// and alternate streams, and MoveFileExW puts it in place of a missing one.
// A virus scanner, indexer or sync client that opens one of the files for a
// moment makes the replacement fail with both files as they were; it is tried
// again for a short while. A replacement that stops half way is finished by a
// move, or else both contents are kept and the message names where. The old
// content's backup is then deleted, with the same wait for such a program; one
// that stays held is left beside the file and named on standard error.
#include "platform/file_replace.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "common/log.h"
#include "platform/file_replace_win.h"
#include "platform/system_message_win.h"
#include "platform/unique_file_win.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// How long, in all, a file that another program holds open is waited for.
constexpr auto kPatience = std::chrono::milliseconds(500);
constexpr DWORD kPauseMs = 20;

BOOL replace_with_system(const wchar_t* replaced, const wchar_t* replacement, const wchar_t* backup, DWORD flags) {
  return ReplaceFileW(replaced, replacement, backup, flags, nullptr, nullptr);
}

std::atomic<FileReplacer> file_replacer{&replace_with_system};

std::string utf8(const std::filesystem::path& file) {
  const std::u8string name = file.u8string();
  return std::string(name.begin(), name.end());
}

[[noreturn]] void fail(const std::filesystem::path& file, const std::string& why) {
  throw FileReplaceError("cannot write " + utf8(file) + ": " + why);
}

std::string error_text(DWORD code) {
  const std::string text = system_message(code);
  return text.empty() ? "system error " + std::to_string(code) : text;
}

// Whether `file` is there as a file. False also when its attributes cannot be
// read: a file is only ever deleted after its counterpart was seen.
bool present(const std::filesystem::path& file) {
  const DWORD attributes = GetFileAttributesW(file.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Tells whether a step that failed with `error` is worth another try: the
// errors another program's open handle causes, with every file left as it
// was, while the time allowed lasts. Waits a moment before saying yes.
class Patience {
 public:
  bool try_again(DWORD error) const {
    const bool passing = error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
                         error == ERROR_LOCK_VIOLATION || error == ERROR_UNABLE_TO_REMOVE_REPLACED ||
                         error == ERROR_UNABLE_TO_MOVE_REPLACEMENT;
    if (!passing || Clock::now() >= until_) return false;
    Sleep(kPauseMs);
    return true;
  }

 private:
  Clock::time_point until_ = Clock::now() + kPatience;
};

// The attributes of `target`, or nullopt when it does not exist. Fails for an
// existing file that is a directory or cannot be opened for writing
// (read-only, no access, locked by another program for longer than a moment).
std::optional<DWORD> check_writable(const std::filesystem::path& target, const Patience& patience) {
  const DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
    fail(target, "reading its attributes failed: " + error_text(error));
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) fail(target, "it is a directory");
  for (;;) {
    FileHandle probe(CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (probe) return attributes;
    const DWORD error = GetLastError();
    // A read-only file is refused at once: that is no passing hold.
    const bool read_only = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    if (read_only || !patience.try_again(error)) fail(target, "opening it for writing failed: " + error_text(error));
  }
}

// Moves `from` over `to`; 0, or the system's error once waiting is over.
DWORD move_into_place(const std::filesystem::path& from, const std::filesystem::path& to, const Patience& patience) {
  for (;;) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
    const DWORD error = GetLastError();
    if (!patience.try_again(error)) return error;
  }
}

// Deletes `file`; 0 when it is gone or was not there, or the system's error
// once waiting is over.
DWORD delete_file(const std::filesystem::path& file, const Patience& patience) {
  for (;;) {
    if (DeleteFileW(file.c_str())) return 0;
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return 0;
    if (!patience.try_again(error)) return error;
  }
}

// Deletes the old content's backup once the new file stands. A program that
// opens it as it takes the backup name (a virus scanner looking at a renamed
// file) gets its own moment to let go; a backup still held is left and named,
// and the save stays done.
void delete_backup(const std::filesystem::path& full, const std::filesystem::path& backup) {
  if (const DWORD error = delete_file(backup, Patience())) {
    logging::get_logger("file_replace")
        .error("Saved " + utf8(full) + ", but the backup of its old content, " + utf8(backup) +
               ", could not be deleted and is left beside it: " + error_text(error));
  }
}

// Puts the written file `temp` in the place of the existing file `full`, the
// full name of `target`. The old file goes to a backup name on the way, so that
// where ReplaceFileW stops half way it can be found again; it is deleted once
// the new file stands. Merge errors are let pass: a file whose security
// descriptor the user may not copy is still saved, with the folder's default
// security.
void replace_existing(const std::filesystem::path& target, const std::filesystem::path& full,
                      const std::filesystem::path& temp, const Patience& patience) {
  const std::filesystem::path backup = std::filesystem::path(temp).replace_extension(L".old");
  const FileReplacer replace = file_replacer.load();
  DWORD error = 0;
  for (;;) {
    if (replace(full.c_str(), temp.c_str(), backup.c_str(), REPLACEFILE_IGNORE_MERGE_ERRORS)) {
      delete_backup(full, backup);
      return;
    }
    error = GetLastError();
    if (!present(full) || !present(temp)) break;
    // Both files kept their names: nothing changed.
    if (!patience.try_again(error)) {
      DeleteFileW(temp.c_str());
      fail(target, "replacing it failed: " + error_text(error));
    }
  }
  // Half way: the old file left its name (moved to the backup name, or
  // deleted where no backup was made), the new one is still under its own.
  std::string why = "replacing it failed: " + error_text(error);
  if (present(temp)) {
    const DWORD move_error = move_into_place(temp, full, patience);
    if (move_error == 0) {
      delete_backup(full, backup);
      return;
    }
    why += "; moving the new file into place failed: " + error_text(move_error) +
           "; the new content is kept in " + utf8(temp);
  }
  if (present(backup) && !MoveFileExW(backup.c_str(), full.c_str(), MOVEFILE_WRITE_THROUGH)) {
    why += "; the old content is kept in " + utf8(backup);
  }
  fail(target, why);
}

}  // namespace

FileReplacer set_file_replacer(FileReplacer replacer) noexcept {
  return file_replacer.exchange(replacer != nullptr ? replacer : &replace_with_system);
}

void replace_file_contents(const std::filesystem::path& target, std::string_view bytes) {
  const Patience patience;
  const std::optional<DWORD> old_attributes = check_writable(target, patience);
  // Full names for ReplaceFileW, which wine, unlike Windows, does not resolve
  // against the working folder.
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(target, ec);
  if (ec) fail(target, "finding its full name failed: " + ec.message());
  std::filesystem::path temp;
  // A short name (15 characters, the backup's too), so that a file in a folder
  // near the system's path limit can still be saved.
  FileHandle file = create_unique_file(full.parent_path(), L"vt", temp);
  if (!file) fail(target, "creating a temporary file beside it failed: " + error_text(GetLastError()));
  const auto give_up = [&](const std::string& why, DWORD error) {
    file.close();
    DeleteFileW(temp.c_str());
    fail(target, why + ": " + error_text(error));
  };
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const DWORD chunk = rest.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(rest.size());
    DWORD written = 0;
    if (!WriteFile(file.get(), rest.data(), chunk, &written, nullptr) || written == 0) {
      give_up("writing the temporary file failed", GetLastError());
    }
    rest.remove_prefix(written);
  }
  if (!FlushFileBuffers(file.get())) give_up("writing the temporary file failed", GetLastError());
  if (!file.close()) give_up("writing the temporary file failed", GetLastError());
  // ReplaceFileW carries the attributes over itself; set here as well, they are
  // kept where it lets a merge error pass, where a move finishes its work, and
  // under wine, whose ReplaceFileW does not carry them. Read-only is never set
  // on the temporary file, which would stop the replacement.
  if (old_attributes) {
    const DWORD kept = *old_attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                          FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    if (!SetFileAttributesW(temp.c_str(), kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL)) {
      give_up("setting the file's attributes failed", GetLastError());
    }
    replace_existing(target, full, temp, patience);
  } else if (const DWORD move_error = move_into_place(temp, full, patience)) {
    give_up("moving the new file into place failed", move_error);
  }
}

}  // namespace platform
