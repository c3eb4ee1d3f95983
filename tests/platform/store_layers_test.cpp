// The profile file's platform layers: code page conversions that never guess,
// password protection that only the user's own key turns back, and a file
// replacement that leaves the file whole or as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "profiles/store_test_support.h"
#include "platform/codepage.h"
#include "platform/file_replace.h"
#include "platform/secret_protect.h"

#ifdef _WIN32
#include <windows.h>

#include <map>
#include <thread>
#include <utility>

#include "platform/file_replace_win.h"
#include "platform/system_message_win.h"
#else
#include <sys/stat.h>
#endif

namespace {

namespace fs = std::filesystem;
using store_test::read_bytes;
using store_test::write_bytes;

// ---- Code page ----------------------------------------------------------------

TEST(CodePageTest, AsciiAndEmptyTextPassUnchanged) {
  std::string ascii;
  for (int c = 0; c < 0x80; ++c) ascii += static_cast<char>(c);
  EXPECT_EQ(platform::ansi_to_utf8(ascii), ascii);
  EXPECT_EQ(platform::utf8_to_ansi(ascii), ascii);
  EXPECT_EQ(platform::ansi_to_utf8(""), "");
  EXPECT_EQ(platform::utf8_to_ansi(""), "");
}

TEST(CodePageTest, Windows1252MapsEveryDefinedByteBothWays) {
  if (platform::ansi_code_page_name() != "windows-1252") GTEST_SKIP() << platform::ansi_code_page_name();
  struct Case {
    unsigned char byte;
    const char* utf8;
  };
  for (const Case& c : std::vector<Case>{{0x80, "€"}, {0x82, "‚"}, {0x8A, "Š"}, {0x8E, "Ž"}, {0x91, "‘"},
                                         {0x99, "™"}, {0x9F, "Ÿ"}, {0xA0, "\u00A0"}, {0xE9, "é"}, {0xFF, "ÿ"}}) {
    const std::string byte(1, static_cast<char>(c.byte));
    EXPECT_EQ(platform::ansi_to_utf8(byte), c.utf8) << int(c.byte);
    EXPECT_EQ(platform::utf8_to_ansi(c.utf8), byte) << c.utf8;
  }
  std::string all_defined;
  for (int b = 0; b < 0x100; ++b) {
    if (b != 0x81 && b != 0x8D && b != 0x8F && b != 0x90 && b != 0x9D) all_defined += static_cast<char>(b);
  }
  const auto text = platform::ansi_to_utf8(all_defined);
  ASSERT_TRUE(text);
  EXPECT_EQ(platform::utf8_to_ansi(*text), all_defined);
}

#ifndef _WIN32
// The system's own table for code page 1252 gives these five bytes C1 controls;
// elsewhere they are undefined.
TEST(CodePageTest, TheFiveUndefinedBytesFailToDecode) {
  for (const unsigned char b : {0x81, 0x8D, 0x8F, 0x90, 0x9D}) {
    EXPECT_EQ(platform::ansi_to_utf8(std::string("ok ") + static_cast<char>(b)), std::nullopt) << int(b);
  }
  EXPECT_EQ(platform::utf8_to_ansi("\u0081"), std::nullopt);
}
#endif

TEST(CodePageTest, CharactersOutsideTheCodePageAndBrokenUtf8FailToEncode) {
  if (platform::ansi_code_page_name() == "65001") GTEST_SKIP() << "UTF-8 holds every character";
  for (const char* text : {"Дом", "snow \u2603", "\U0001F600", "\u20AD", "a\xff", "\xc3", "\xed\xa0\x80"}) {
    EXPECT_EQ(platform::utf8_to_ansi(text), std::nullopt) << text;
  }
}

// ---- Password protection --------------------------------------------------------

class SecretProtectTest : public store_test::InTempFolder {};

TEST_F(SecretProtectTest, RoundTripsAndHidesThePlainText) {
  for (const std::string& plain : {std::string("pw"), std::string("  blanks kept  "), std::string("päss€ Дом"),
                                  std::string(1000, 'x'), std::string("nul\0inside", 10), std::string("")}) {
    const std::string protected_form = platform::protect_secret(plain);
    EXPECT_TRUE(platform::is_protected_secret(protected_form));
    EXPECT_TRUE(protected_form.starts_with(platform::kProtectedSecretMarker));
    // Shorter texts turn up in random base64 by chance.
    if (plain.size() >= 8) {
      EXPECT_EQ(protected_form.find(plain), std::string::npos);
    }
    // Plain base64 after the marker: one line, nothing the file's reader would change.
    EXPECT_EQ(protected_form.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=",
                  platform::kProtectedSecretMarker.size()),
              std::string::npos);
    EXPECT_EQ(platform::unprotect_secret(protected_form), plain);
  }
  EXPECT_NE(platform::protect_secret("same"), platform::protect_secret("same"));
  EXPECT_FALSE(platform::is_protected_secret("plain password"));
  EXPECT_EQ(platform::unprotect_secret("plain password"), std::nullopt);
}

TEST_F(SecretProtectTest, DamagedTextIsNotTurnedBack) {
  const std::string good = platform::protect_secret("secret password");
  const std::string marker(platform::kProtectedSecretMarker);
  const std::string body = good.substr(marker.size());
  std::vector<std::string> damaged = {
      marker,
      marker + "!!!!",
      marker + "not base64 at all",
      marker + body.substr(0, body.size() - 4),
      marker + body + "AAAA",
      marker + body.substr(4),
      good.substr(0, good.size() - 1),
  };
  for (const std::string& text : damaged) {
    EXPECT_EQ(platform::unprotect_secret(text), std::nullopt) << text;
  }
  // A change in the encrypted part and its check fails; a change anywhere never
  // gives back a different text.
  const std::size_t padding = good.size() - good.find_last_not_of('=') - 1;
  for (std::size_t i = marker.size(); i + padding < good.size(); ++i) {
    std::string flipped = good;
    flipped[i] = flipped[i] == 'A' ? 'B' : 'A';
    const std::optional<std::string> plain = platform::unprotect_secret(flipped);
    if (i >= good.size() - body.size() / 3 && i + padding + 1 < good.size()) {
      EXPECT_EQ(plain, std::nullopt) << flipped;
    } else if (plain) {
      EXPECT_EQ(*plain, "secret password") << flipped;
    }
  }
  EXPECT_EQ(platform::unprotect_secret(good), "secret password");
}

#ifndef _WIN32
// On Windows the system keeps the user's key; these concern the key file.
TEST_F(SecretProtectTest, AnotherKeyCannotTurnItBack) {
  const std::string protected_form = platform::protect_secret("secret password");
  platform::set_secret_key_directory(folder.path() / "another");
  EXPECT_EQ(platform::unprotect_secret(protected_form), std::nullopt);  // no key yet: none is made
  EXPECT_FALSE(fs::exists(folder.path() / "another"));
  const std::string other = platform::protect_secret("secret password");
  EXPECT_EQ(platform::unprotect_secret(protected_form), std::nullopt);
  EXPECT_EQ(platform::unprotect_secret(other), "secret password");
  platform::set_secret_key_directory(folder.path() / "key");
  EXPECT_EQ(platform::unprotect_secret(protected_form), "secret password");
  EXPECT_EQ(platform::unprotect_secret(other), std::nullopt);
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(SecretProtectTest, KeyIsMadeOnceInAPrivateFolderAndFile) {
  const fs::path key_folder = folder.path() / "key";
  (void)platform::protect_secret("x");
  EXPECT_EQ(mode_of(key_folder), 0700u);
  ASSERT_TRUE(fs::is_regular_file(key_folder / "secret.key"));
  EXPECT_EQ(mode_of(key_folder / "secret.key"), 0600u);
  EXPECT_EQ(fs::file_size(key_folder / "secret.key"), 32u);
  const std::string key = read_bytes(key_folder / "secret.key");
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(key_folder)) entries.push_back(e.path().filename().string());
  EXPECT_EQ(entries, std::vector<std::string>{"secret.key"});

  // A later run reads the same key rather than making another.
  platform::set_secret_key_directory(key_folder);
  (void)platform::protect_secret("y");
  EXPECT_EQ(read_bytes(key_folder / "secret.key"), key);
}

TEST_F(SecretProtectTest, KeyThatOthersCouldReadOrReplaceIsRefused) {
  struct Case {
    const char* label;
    void (*prepare)(const fs::path& key_folder);
  };
  const std::vector<Case> cases = {
      {"key file readable by others",
       [](const fs::path& d) {
         fs::create_directory(d);
         fs::permissions(d, fs::perms::owner_all, fs::perm_options::replace);
         write_bytes(d / "secret.key", std::string(32, 'k'));
         fs::permissions(d / "secret.key", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read,
                         fs::perm_options::replace);
       }},
      {"folder writable by others",
       [](const fs::path& d) {
         fs::create_directory(d);
         fs::permissions(d, fs::perms::owner_all | fs::perms::others_all, fs::perm_options::replace);
       }},
      {"key file is a link",
       [](const fs::path& d) {
         fs::create_directory(d);
         fs::permissions(d, fs::perms::owner_all, fs::perm_options::replace);
         write_bytes(d / "elsewhere", std::string(32, 'k'));
         fs::permissions(d / "elsewhere", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
         fs::create_symlink(d / "elsewhere", d / "secret.key");
       }},
      {"key file of the wrong size",
       [](const fs::path& d) {
         fs::create_directory(d);
         fs::permissions(d, fs::perms::owner_all, fs::perm_options::replace);
         write_bytes(d / "secret.key", std::string(31, 'k'));
         fs::permissions(d / "secret.key", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path key_folder = folder.path() / ("case" + std::to_string(n++));
    c.prepare(key_folder);
    platform::set_secret_key_directory(key_folder);
    EXPECT_THROW(platform::protect_secret("x"), platform::SecretProtectError) << c.label;
  }
}
#endif

// ---- Whole-file replacement ----------------------------------------------------

class FileReplaceTest : public store_test::InTempFolder {
 protected:
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder.path())) {
      if (e.path().filename() != "key") names.push_back(e.path().filename().string());
    }
    return names;
  }
};

TEST_F(FileReplaceTest, CreatesAndReplacesWholeFiles) {
  platform::replace_file_contents("f.ini", "first");
  EXPECT_EQ(read_bytes("f.ini"), "first");
  platform::replace_file_contents("f.ini", "");
  EXPECT_EQ(read_bytes("f.ini"), "");
  const std::string big(1 << 20, 'b');
  platform::replace_file_contents(folder.path() / "f.ini", big);
  EXPECT_EQ(read_bytes("f.ini"), big);
  EXPECT_EQ(entries(), std::vector<std::string>{"f.ini"});
}

TEST_F(FileReplaceTest, RefusesAndLeavesTheFileAsItWas) {
  write_bytes("ro.ini", "kept");
  fs::permissions("ro.ini", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  EXPECT_THROW(platform::replace_file_contents("ro.ini", "new"), platform::FileReplaceError);
  EXPECT_EQ(read_bytes("ro.ini"), "kept");

  fs::create_directory("dir.ini");
  EXPECT_THROW(platform::replace_file_contents("dir.ini", "new"), platform::FileReplaceError);
  EXPECT_TRUE(fs::is_directory("dir.ini"));

  EXPECT_THROW(platform::replace_file_contents("no such folder/f.ini", "new"), platform::FileReplaceError);
  std::vector<std::string> names = entries();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dir.ini", "ro.ini"}));
  fs::permissions("ro.ini", fs::perms::owner_write, fs::perm_options::add);
}

#ifdef _WIN32
DWORD attributes_of(const fs::path& file) { return GetFileAttributesW(file.c_str()); }

// What the user set on the file stays set, whatever the file system keeps of
// it (wine's keeps hidden and system, and reports every file as archived).
TEST_F(FileReplaceTest, KeepsTheAttributesOfTheReplacedFile) {
  write_bytes("f.ini", "old");
  ASSERT_TRUE(SetFileAttributesW(L"f.ini", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                               FILE_ATTRIBUTE_NOT_CONTENT_INDEXED));
  const DWORD before = attributes_of("f.ini");
  ASSERT_EQ(before & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
            static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  platform::replace_file_contents("f.ini", "new");
  EXPECT_EQ(read_bytes("f.ini"), "new");
  EXPECT_EQ(attributes_of("f.ini"), before);
  EXPECT_EQ(entries(), std::vector<std::string>{"f.ini"});
}

TEST_F(FileReplaceTest, ReadOnlyFailureNamesTheStepAndTheSystemsReason) {
  write_bytes("ro.ini", "kept");
  ASSERT_TRUE(SetFileAttributesW(L"ro.ini", FILE_ATTRIBUTE_READONLY));
  std::string failure;
  try {
    platform::replace_file_contents("ro.ini", "new");
  } catch (const platform::FileReplaceError& e) {
    failure = e.what();
  }
  // Windows refuses at the opening for writing; wine, run as root, at the replacing.
  EXPECT_TRUE(failure.starts_with("cannot write ro.ini: ")) << failure;
  EXPECT_TRUE(failure.ends_with(" failed: " + platform::system_message(ERROR_ACCESS_DENIED))) << failure;
  EXPECT_EQ(read_bytes("ro.ini"), "kept");
  EXPECT_EQ(entries(), std::vector<std::string>{"ro.ini"});
  SetFileAttributesW(L"ro.ini", FILE_ATTRIBUTE_NORMAL);
}

std::string utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// Another program (a virus scanner, an indexer) that holds the file open
// without letting it be deleted stops ReplaceFileW, and one that does not
// share writing stops the check before it; a moment's hold is waited out.
TEST_F(FileReplaceTest, WaitsOutAnotherProgramsMomentaryHold) {
  struct Case {
    const char* label;
    DWORD share;
    bool released_during_save;
  };
  for (const Case& c : {Case{"reading and writing shared, for a moment", FILE_SHARE_READ | FILE_SHARE_WRITE, true},
                        Case{"reading shared, for a moment", FILE_SHARE_READ, true},
                        Case{"reading and writing shared, throughout", FILE_SHARE_READ | FILE_SHARE_WRITE, false}}) {
    SCOPED_TRACE(c.label);
    write_bytes("multi_config.ini", "old");
    HANDLE held = CreateFileW(L"multi_config.ini", GENERIC_READ, c.share, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    std::thread holder;
    if (c.released_during_save) {
      holder = std::thread([held] {
        Sleep(100);
        CloseHandle(held);
      });
    }
    bool saved = false;
    try {
      platform::replace_file_contents("multi_config.ini", "new");
      saved = true;
    } catch (const platform::FileReplaceError& e) {
      EXPECT_FALSE(c.released_during_save) << e.what();
    }
    if (holder.joinable()) {
      holder.join();
    } else {
      CloseHandle(held);
    }
    EXPECT_EQ(saved, c.released_during_save);
    EXPECT_EQ(read_bytes("multi_config.ini"), saved ? "new" : "old");
    EXPECT_EQ(entries(), std::vector<std::string>{"multi_config.ini"});
  }
}

// Stand-ins for ReplaceFileW that leave the files as its documentation says
// each error does: 1175, both files under their own names; 1176, the same
// when a backup name is given, else the replaced file deleted; 1177, the
// replaced file under the backup name and the replacement under its own.
int replace_calls = 0;
HANDLE replacement_held = INVALID_HANDLE_VALUE;

BOOL fail_with(DWORD error) {
  SetLastError(error);
  return FALSE;
}

BOOL cannot_remove(const wchar_t*, const wchar_t*, const wchar_t*, DWORD) {
  ++replace_calls;
  return fail_with(ERROR_UNABLE_TO_REMOVE_REPLACED);
}

BOOL cannot_remove_once(const wchar_t* replaced, const wchar_t* replacement, const wchar_t* backup, DWORD flags) {
  if (++replace_calls == 1) return fail_with(ERROR_UNABLE_TO_REMOVE_REPLACED);
  return ReplaceFileW(replaced, replacement, backup, flags, nullptr, nullptr);
}

BOOL cannot_move_both_kept(const wchar_t*, const wchar_t*, const wchar_t*, DWORD) {
  ++replace_calls;
  return fail_with(ERROR_UNABLE_TO_MOVE_REPLACEMENT);
}

BOOL cannot_move_both_kept_once(const wchar_t* replaced, const wchar_t* replacement, const wchar_t* backup,
                                DWORD flags) {
  if (++replace_calls == 1) return fail_with(ERROR_UNABLE_TO_MOVE_REPLACEMENT);
  return ReplaceFileW(replaced, replacement, backup, flags, nullptr, nullptr);
}

BOOL cannot_move_replaced_deleted(const wchar_t* replaced, const wchar_t*, const wchar_t*, DWORD) {
  ++replace_calls;
  DeleteFileW(replaced);
  return fail_with(ERROR_UNABLE_TO_MOVE_REPLACEMENT);
}

BOOL cannot_move_2(const wchar_t* replaced, const wchar_t*, const wchar_t* backup, DWORD) {
  ++replace_calls;
  MoveFileW(replaced, backup);
  return fail_with(ERROR_UNABLE_TO_MOVE_REPLACEMENT_2);
}

// The same, and then a folder takes the replaced file's name, so that no file
// can be moved there.
BOOL cannot_move_replaced_deleted_name_taken(const wchar_t* replaced, const wchar_t* replacement,
                                             const wchar_t* backup, DWORD flags) {
  cannot_move_replaced_deleted(replaced, replacement, backup, flags);
  CreateDirectoryW(replaced, nullptr);
  return fail_with(ERROR_UNABLE_TO_MOVE_REPLACEMENT);
}

BOOL cannot_move_2_name_taken(const wchar_t* replaced, const wchar_t* replacement, const wchar_t* backup,
                              DWORD flags) {
  cannot_move_2(replaced, replacement, backup, flags);
  CreateDirectoryW(replaced, nullptr);
  return fail_with(ERROR_UNABLE_TO_MOVE_REPLACEMENT_2);
}

// The same, and the replacement stays open in another program, so that it
// cannot be moved but the replaced file can be put back.
BOOL cannot_move_2_replacement_held(const wchar_t* replaced, const wchar_t* replacement, const wchar_t* backup,
                                    DWORD flags) {
  cannot_move_2(replaced, replacement, backup, flags);
  replacement_held = CreateFileW(replacement, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                 nullptr);
  return fail_with(ERROR_UNABLE_TO_MOVE_REPLACEMENT_2);
}

// Whatever state the replacement stops in, the new content ends in the file
// or in a file the message names, and the old content is never deleted where
// the system left it; what holds neither is cleared away.
TEST_F(FileReplaceTest, ReplacementStoppedHalfWayNeverLosesTheContent) {
  struct Case {
    const char* label;
    platform::FileReplacer stand_in;
    bool saved;
    const char* file_after;  // content of multi_config.ini after a failure; nullptr: not a file
    bool new_kept;           // after a failure, the new content is in a named file
    bool old_kept;           // after a failure, the old content is in the file or a named one
  };
  const std::vector<Case> cases = {
      {"1175 for a moment", cannot_remove_once, true, nullptr, false, false},
      {"1175 throughout", cannot_remove, false, "old", false, true},
      {"1176, both kept, for a moment", cannot_move_both_kept_once, true, nullptr, false, false},
      {"1176, both kept", cannot_move_both_kept, false, "old", false, true},
      {"1176, replaced file deleted", cannot_move_replaced_deleted, true, nullptr, false, false},
      {"1177", cannot_move_2, true, nullptr, false, false},
      {"1176, replaced file deleted, its name taken", cannot_move_replaced_deleted_name_taken, false, nullptr,
       true, false},
      {"1177, its name taken", cannot_move_2_name_taken, false, nullptr, true, true},
      {"1177, replacement held open", cannot_move_2_replacement_held, false, "old", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    write_bytes("multi_config.ini", "old");
    replace_calls = 0;
    const platform::FileReplacer previous = platform::set_file_replacer(c.stand_in);
    std::string failure;
    try {
      platform::replace_file_contents("multi_config.ini", "new");
    } catch (const platform::FileReplaceError& e) {
      failure = e.what();
    }
    platform::set_file_replacer(previous);
    if (replacement_held != INVALID_HANDLE_VALUE) {
      CloseHandle(replacement_held);
      replacement_held = INVALID_HANDLE_VALUE;
    }
    EXPECT_GE(replace_calls, 1);

    std::map<std::string, std::string> others;  // file name -> content, multi_config.ini aside
    for (const std::string& name : entries()) {
      if (name != "multi_config.ini" && fs::is_regular_file(name)) others[name] = read_bytes(name);
    }
    if (c.saved) {
      EXPECT_EQ(failure, "");
      EXPECT_EQ(read_bytes("multi_config.ini"), "new");
      EXPECT_TRUE(others.empty());
    } else {
      EXPECT_TRUE(failure.starts_with("cannot write multi_config.ini: replacing it failed: ")) << failure;
      if (c.file_after != nullptr) {
        EXPECT_EQ(read_bytes("multi_config.ini"), c.file_after);
      } else {
        EXPECT_FALSE(fs::is_regular_file("multi_config.ini"));
      }
      int new_copies = c.file_after != nullptr && std::string(c.file_after) == "new";
      int old_copies = c.file_after != nullptr && std::string(c.file_after) == "old";
      for (const auto& [name, content] : others) {
        EXPECT_NE(failure.find(utf8(fs::absolute(name))), std::string::npos) << name << " unnamed in " << failure;
        new_copies += content == "new";
        old_copies += content == "old";
        EXPECT_TRUE(content == "new" || content == "old") << name;
      }
      EXPECT_EQ(new_copies, c.new_kept ? 1 : 0) << failure;
      EXPECT_EQ(old_copies, c.old_kept ? 1 : 0) << failure;
    }
    for (const std::string& name : entries()) fs::remove_all(name);
  }
}

// Stand-ins for ReplaceFileW that replace the file and then, as a virus scanner
// that opens the renamed file does, keep the backup open without letting it be
// deleted: for a moment, or until the test lets go of it.
std::wstring backup_seen;  // the backup name given, once it was opened
HANDLE backup_held = INVALID_HANDLE_VALUE;
std::thread backup_holder;

BOOL replace_and_hold_backup(const wchar_t* replaced, const wchar_t* replacement, const wchar_t* backup,
                             DWORD flags) {
  if (!ReplaceFileW(replaced, replacement, backup, flags, nullptr, nullptr)) return FALSE;
  backup_held = CreateFileW(backup, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (backup_held != INVALID_HANDLE_VALUE) backup_seen = backup;
  return TRUE;
}

BOOL replace_and_hold_backup_for_a_moment(const wchar_t* replaced, const wchar_t* replacement,
                                          const wchar_t* backup, DWORD flags) {
  const BOOL replaced_it = replace_and_hold_backup(replaced, replacement, backup, flags);
  backup_holder = std::thread([held = std::exchange(backup_held, INVALID_HANDLE_VALUE)] {
    Sleep(100);
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
  });
  return replaced_it;
}

// The saved file stands whatever becomes of the old content's backup: a
// moment's hold on it is waited out and it is deleted; one that lasts leaves
// it, named in one line on standard error.
TEST_F(FileReplaceTest, BackupHeldByAnotherProgramIsDeletedOrNamed) {
  struct Case {
    const char* label;
    platform::FileReplacer stand_in;
    bool released_during_save;
  };
  for (const Case& c : {Case{"held for a moment", replace_and_hold_backup_for_a_moment, true},
                        Case{"held throughout", replace_and_hold_backup, false}}) {
    SCOPED_TRACE(c.label);
    write_bytes("multi_config.ini", "old");
    backup_seen.clear();
    const platform::FileReplacer previous = platform::set_file_replacer(c.stand_in);
    ::testing::internal::CaptureStderr();
    std::string failure;
    try {
      platform::replace_file_contents("multi_config.ini", "new");
    } catch (const platform::FileReplaceError& e) {
      failure = e.what();
    }
    const std::string report = ::testing::internal::GetCapturedStderr();
    platform::set_file_replacer(previous);
    if (backup_holder.joinable()) backup_holder.join();
    if (backup_held != INVALID_HANDLE_VALUE) CloseHandle(std::exchange(backup_held, INVALID_HANDLE_VALUE));

    EXPECT_EQ(failure, "");
    EXPECT_EQ(read_bytes("multi_config.ini"), "new");
    ASSERT_FALSE(backup_seen.empty());
    const fs::path backup(backup_seen);
    EXPECT_TRUE(backup.filename().string().starts_with("vt.") && backup.extension() == ".old") << backup;
    std::vector<std::string> names = entries();
    std::sort(names.begin(), names.end());
    if (c.released_during_save) {
      EXPECT_EQ(report, "");
      EXPECT_EQ(names, std::vector<std::string>{"multi_config.ini"});
    } else {
      EXPECT_TRUE(backup.is_absolute()) << backup;
      EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1) << report;
      EXPECT_TRUE(report.ends_with("\n")) << report;
      EXPECT_NE(report.find(utf8(backup)), std::string::npos) << report;
      EXPECT_EQ(names, (std::vector<std::string>{"multi_config.ini", backup.filename().string()}));
      EXPECT_EQ(read_bytes(backup), "old");
    }
    for (const std::string& name : entries()) fs::remove_all(name);
  }
}

// GetTempFileNameW refuses a folder longer than MAX_PATH - 14 characters. Wine
// sets no limit on path lengths; on Windows the test program, which lacks the
// program's long-path-aware manifest, may not create so deep a folder (nor may
// the program itself where long paths are not enabled for the system).
TEST_F(FileReplaceTest, SavesInAFolderDeeperThanMaxPath) {
  fs::path deep = fs::absolute(folder.path());
  while (deep.native().size() <= 250) deep /= std::string(40, 'd');
  std::error_code ec;
  fs::create_directories(deep, ec);
  if (ec) GTEST_SKIP() << "no folder of " << deep.native().size() << " characters here: " << ec.message();
  const fs::path file = deep / "multi_config.ini";
  platform::replace_file_contents(file, "first");
  platform::replace_file_contents(file, "second");
  EXPECT_EQ(read_bytes(file), "second");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(deep)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"multi_config.ini"});
}
#else
TEST_F(FileReplaceTest, KeepsTheModeAndReplacesTheTargetOfALink) {
  write_bytes("real.ini", "old");
  fs::permissions("real.ini", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  fs::create_symlink("real.ini", "link.ini");
  platform::replace_file_contents("link.ini", "new");
  EXPECT_TRUE(fs::is_symlink("link.ini"));
  EXPECT_EQ(read_bytes("real.ini"), "new");
  EXPECT_EQ(mode_of("real.ini"), 0600u);
}
#endif

}  // namespace
