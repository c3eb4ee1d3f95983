// The profile file as the program loads and saves it: the writer's exact bytes,
// round trips through the reader, the code page, the protected password, and a
// save that either replaces the whole file or leaves it as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "profiles/profile_file.h"
#include "profiles/profile_store.h"
#include "common/log.h"
#include "platform/codepage.h"
#include "platform/secret_protect.h"
#include "store_test_support.h"

namespace {

namespace fs = std::filesystem;
using store_test::crlf;
using store_test::read_bytes;
using store_test::write_bytes;

// A relative path; folder_entries(folder.path()) finding it shows that it lands in the fixture's
// folder.
const fs::path kFile = "multi_config.ini";

// Eight keys in the order the writer emits them; tests compare items() against this vector, so the
// order matters.
const KeyValues kHome = {
    {"local_port", "4000"}, {"remote_host", "10.0.0.5"}, {"remote_port", "23"}, {"p_host", "10.0.0.9"},
    {"p_port", "1080"},     {"p_user", ""},              {"p_pass", ""},        {"ka_sec", "30"},
};

// Adds the section only when it is missing, so it can also extend an existing profile; the keys
// are set in vector order.
void add_profile(ProfileStore& store, const std::string& name, const KeyValues& values) {
  if (!store.has_section(name)) store.add_section(name);
  for (const auto& [k, v] : values) store.set(name, k, v);
}

// Sorted names in the folder, with any entry named "key" left out; tests compare it with a list
// holding only the profile file, which shows that a save left no other file behind.
std::vector<std::string> folder_entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename() != "key") names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class ProfileFileTest : public store_test::InTempFolder {
 protected:
  // A store loaded from the file as start-up loads it.
  std::unique_ptr<ProfileStore> load() {
    // A new store and a new ProfileFile on each call, as a fresh start would make them.
    auto store = std::make_unique<ProfileStore>();
    ProfileFile(kFile).load(*store);
    return store;
  }
};

// The first save writes CRLF line ends, "key = value" lines, empty values as "key = " and a blank
// line after the section.
TEST_F(ProfileFileTest, WritesTheHomeExampleByteForByte) {
  ProfileStore store;
  ProfileFile file(kFile);
  file.load(store);
  EXPECT_FALSE(fs::exists(kFile));  // loading never creates the file
  add_profile(store, "Home", kHome);
  file.save(store);
  EXPECT_EQ(read_bytes(kFile),
            "[Home]\r\n"
            "local_port = 4000\r\n"
            "remote_host = 10.0.0.5\r\n"
            "remote_port = 23\r\n"
            "p_host = 10.0.0.9\r\n"
            "p_port = 1080\r\n"
            "p_user = \r\n"
            "p_pass = \r\n"
            "ka_sec = 30\r\n"
            "\r\n");
  // Only the profile file is in the folder, so the save left no temporary file beside it.
  EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{"multi_config.ini"});

  // Deleting the last profile leaves a file of zero bytes, which loads empty.
  store.remove_section("Home");
  // A store with no sections still saves, replacing the file with a zero-byte one rather than
  // deleting it.
  file.save(store);
  EXPECT_TRUE(fs::exists(kFile));
  EXPECT_EQ(fs::file_size(kFile), 0u);
  EXPECT_TRUE(load()->sections().empty());
}

// The input uses ":" as a separator, mixed-case keys, indented continuation lines with an empty
// line among them, a comment and a DEFAULT section, all of which the writer then rewrites in its
// own form.
TEST_F(ProfileFileTest, RewritesAHandEditedFileInItsOwnForm) {
  write_bytes(kFile,
              "; my proxies\n"
              "[Home]\n"
              "Local_Port: 4000\n"
              "motd =   line one  \n"
              "    line two\n"
              "\n"
              "    line four\n"
              "custom=kept\n"
              "[DEFAULT]\n"
              "KA_SEC = 60\n");
  ProfileStore store;
  ProfileFile file(kFile);
  file.load(store);
  // Home has no ka_sec of its own, so get gives DEFAULT's 60 and not the "30" fallback.
  EXPECT_EQ(store.get("Home", "ka_sec", "30"), "60");
  EXPECT_EQ(store.get("Home", "motd", ""), "line one\nline two\n\nline four");
  // A key that is new to the section goes after the keys that were loaded.
  store.set("Home", "remote_host", "a");
  file.save(store);
  // DEFAULT comes first, keys are lower-case, the comment is gone, and each continuation line
  // starts with a tab, so an empty inner line becomes a lone tab.
  EXPECT_EQ(read_bytes(kFile), crlf("[DEFAULT]\n"
                                    "ka_sec = 60\n"
                                    "\n"
                                    "[Home]\n"
                                    "local_port = 4000\n"
                                    "motd = line one\n\tline two\n\t\n\tline four\n"
                                    "custom = kept\n"
                                    "remote_host = a\n"
                                    "\n"));
}

// Covers a "]" in a name, names that differ only in case, a leading blank, non-ASCII text, a
// multi-line value, "=" and ":" in a value, and "%" signs.
TEST_F(ProfileFileTest, RoundTripsThroughTheReader) {
  ProfileStore store;
  add_profile(store, "Home", kHome);
  add_profile(store, "a]b", {{"remote_host", "host # not ; a comment"}});
  add_profile(store, "x", {{"v", "lower"}});
  add_profile(store, "X", {{"v", "upper"}});
  add_profile(store, " lead", {{"v", "inner  blanks  kept"}});
  add_profile(store, "Café €", {{"v", "naïve ÿ"}});
  add_profile(store, "multi", {{"v", "one\ntwo\n\nfour"}, {"w", "=:"}});
  add_profile(store, "pct", {{"v", "100%"}, {"w", "%(v)s"}});
  ProfileFile(kFile).save(store);

  const auto loaded_store = load();
  const ProfileStore& loaded = *loaded_store;
  // Comparing the vectors also checks that the sections keep their order.
  ASSERT_EQ(loaded.sections(), store.sections());
  for (const std::string& name : store.sections()) {
    EXPECT_EQ(loaded.items(name), store.items(name)) << name;
  }
  // On disk each "%" is doubled: "100%" is stored as "100%%".
  EXPECT_NE(read_bytes(kFile).find("v = 100%%\r\nw = %%(v)s\r\n"), std::string::npos);  // each "%" doubled
  // The non-ASCII name is written in the code page's bytes and not as UTF-8.
  EXPECT_NE(read_bytes(kFile).find("[Caf\xe9 \x80]\r\n"), std::string::npos);  // in the code page
}

TEST_F(ProfileFileTest, SurroundingBlanksOfAValueAreLostExceptForThePassword) {
  ProfileStore store;
  // Only p_pass keeps the blanks at its two ends; the protected form keeps them through the file.
  add_profile(store, "Home", {{"p_user", "  user  "}, {"p_pass", "  pass word  "}});
  ProfileFile(kFile).save(store);
  const auto loaded_store = load();
  const ProfileStore& loaded = *loaded_store;
  EXPECT_EQ(loaded.items("Home"), (KeyValues{{"p_user", "user"}, {"p_pass", "  pass word  "}}));
}

// The store refuses names and values that the code page cannot hold (KeepTest);
// keys are the program's own and go to the save unchecked. A key line that
// cannot be encoded fails the whole save, naming the line and the character,
// and leaves the file as it was.
TEST_F(ProfileFileTest, AKeyOutsideTheCodePageFailsTheSaveAndKeepsTheFile) {
  // The first save sets the bytes that each failed save below must leave untouched.
  ProfileStore store;
  add_profile(store, "Home", kHome);
  ProfileFile file(kFile);
  file.save(store);
  const std::string before = read_bytes(kFile);

  // One key is a character in the Basic Multilingual Plane and one lies beyond it; the message
  // names the character together with its code point.
  for (const auto& [key, character] : std::vector<std::pair<std::string, std::string>>{
           {"ключ", "к (U+043A)"}, {"\U0001F600", "\U0001F600 (U+1F600)"}}) {
    // Skips a key where the active code page can encode it, since that save would then succeed.
    if (platform::utf8_to_ansi(key)) continue;  // the active code page holds it
    ProfileStore bad;
    add_profile(bad, "Home", kHome);
    // The store checks names and values but not keys, so this set is accepted and only the save
    // fails.
    bad.set("Home", key, "x");
    try {
      file.save(bad);
      // ADD_FAILURE rather than FAIL, so the loop still checks the file and the folder afterwards.
      ADD_FAILURE() << "saved " << key;
    } catch (const ProfileStoreError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find("multi_config.ini"), std::string::npos) << message;
      EXPECT_NE(message.find("line 10 (section \"Home\") holds the character " + character + ", which code page " +
                             platform::ansi_code_page_name() + " cannot hold"),
                std::string::npos)
          << message;
    }
    // The file keeps its earlier bytes and no temporary file remains.
    EXPECT_EQ(read_bytes(kFile), before);
    EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{"multi_config.ini"});
  }
}

TEST_F(ProfileFileTest, PasswordIsProtectedInTheFileAndPlainInMemory) {
  ProfileStore store;
  add_profile(store, "Home", kHome);
  store.set("Home", "p_pass", "s3cret pw");
  ProfileFile(kFile).save(store);
  const std::string text = read_bytes(kFile);
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  // The file holds the marker followed by the protected form, and no plain text.
  EXPECT_NE(text.find("p_pass = " + std::string(platform::kProtectedSecretMarker)), std::string::npos);
  // Saving does not replace the store's plain value with the protected one.
  EXPECT_EQ(store["Home"]["p_pass"], "s3cret pw");

  const auto loaded_store = load();
  const ProfileStore& loaded = *loaded_store;
  EXPECT_EQ(loaded["Home"]["p_pass"], "s3cret pw");
  EXPECT_EQ(loaded.items("Home"), store.items("Home"));
}

// The password is protected in the form the file gives every value, "%"
// doubled: a typed password with "%" comes back exactly, and a protected
// password of an earlier file keeps reading with the file's "%" rules.
TEST_F(ProfileFileTest, APasswordWithPercentComesBackExactlyAndOldFilesReadAsBefore) {
  // "%" signs, a doubled pair and interpolation syntax all in one typed password.
  const std::string typed = "a%b%%c%(p_user)s";
  ProfileStore store;
  add_profile(store, "Home", kHome);
  store.set("Home", "p_user", "bob");
  store.set("Home", "p_pass", typed);
  ProfileFile(kFile).save(store);
  const std::string text = read_bytes(kFile);
  const std::string key = "p_pass = ";
  const std::size_t at = text.find(key) + key.size();
  const std::string stored = text.substr(at, text.find("\r\n", at) - at);
  // Each "%" is doubled before protection: "a%b%%c%(p_user)s" becomes "a%%b%%%%c%%(p_user)s".
  EXPECT_EQ(platform::unprotect_secret(stored), "a%%b%%%%c%%(p_user)s");
  // The load undoubles the signs again, which gives back exactly the typed text.
  EXPECT_EQ((*load())["Home"]["p_pass"], typed);

  // A protected password written without the doubling: on reading, "%%" becomes "%" and
  // "%(p_user)s" takes p_user's "bob", which gives "x%ybob".
  write_bytes(kFile, "[Home]\np_user = bob\np_pass = " + platform::protect_secret("x%%y%(p_user)s") + "\n");
  const auto old_store = load();
  EXPECT_EQ((*old_store)["Home"]["p_pass"], "x%ybob");
  // An edit that leaves the password as it reads keeps its meaning.
  old_store->set("Home", "p_pass", (*old_store)["Home"]["p_pass"]);
  ProfileFile(kFile).save(*old_store);
  EXPECT_EQ((*load())["Home"]["p_pass"], "x%ybob");
}

TEST_F(ProfileFileTest, APlainPasswordInTheFileIsReadAndProtectedAtTheNextSave) {
  // Plain passwords in both Home and DEFAULT; after the save neither plain text is left in the
  // file, so DEFAULT's is protected too.
  write_bytes(kFile, "[Home]\np_pass = plain\n[DEFAULT]\np_pass = shared\n");
  ProfileStore store;
  ProfileFile file(kFile);
  file.load(store);
  EXPECT_EQ(store["Home"]["p_pass"], "plain");
  file.save(store);
  EXPECT_EQ(read_bytes(kFile).find("plain"), std::string::npos);
  EXPECT_EQ(read_bytes(kFile).find("shared"), std::string::npos);
  const auto loaded_store = load();
  const ProfileStore& loaded = *loaded_store;
  // Home's own value takes precedence over the one in DEFAULT.
  EXPECT_EQ(loaded["Home"]["p_pass"], "plain");
  EXPECT_EQ(loaded.items("Home"), store.items("Home"));
}

// For its lifetime it collects error-level log records as "logger: text".
class RecordedErrors {
 public:
  RecordedErrors() {
    logging::set_record_observer([this](const std::string& logger, logging::Level level, const std::string& text) {
      if (level == logging::Level::error) records.push_back(logger + ": " + text);
    });
  }
  // Clears the observer so that the lambda, which captures this, is not called after the object is
  // gone.
  ~RecordedErrors() { logging::set_record_observer({}); }
  std::vector<std::string> records;
};

TEST_F(ProfileFileTest, APasswordThatCannotBeTurnedBackIsKeptUntilANewOneIsSet) {
  // Protected forms as another user's, another machine's or a damaged one would look.
  const std::string marker(platform::kProtectedSecretMarker);
  // Two values that carry the marker but that unprotect_secret cannot turn back here.
  const std::string home_blob = marker + "AQ" + std::string(54, 'A');
  const std::string other_blob = marker + "AQ" + std::string(50, 'B') + "Cw==";
  write_bytes(kFile, crlf("[Home]\nlocal_port = 4000\np_pass = " + home_blob + "\nka_sec = 30\n\n"
                          "[Other]\np_pass = " + other_blob + "\n\n"));
  const std::string written = read_bytes(kFile);

  ProfileStore loaded;
  ProfileFile file(kFile);
  RecordedErrors errors;
  // The load still succeeds and logs one error per section, naming that section in the order of
  // the file.
  ASSERT_NO_THROW(file.load(loaded));
  ASSERT_EQ(errors.records.size(), 2u);
  EXPECT_NE(errors.records[0].find("\"Home\""), std::string::npos) << errors.records[0];
  EXPECT_NE(errors.records[1].find("\"Other\""), std::string::npos) << errors.records[1];
  for (const std::string& record : errors.records) {
    // The log records never contain the protected text.
    EXPECT_EQ(record.find(marker), std::string::npos) << record;
  }

  // Reads give an empty password, never the protected text.
  EXPECT_EQ(loaded["Home"]["p_pass"], "");
  EXPECT_EQ(loaded.get("Home", "p_pass", "?"), "");
  // items reports the password as empty as well.
  EXPECT_EQ(loaded.items("Home"), (KeyValues{{"local_port", "4000"}, {"p_pass", ""}, {"ka_sec", "30"}}));

  // Saves keep it unchanged, also after an edit that leaves the password alone.
  file.save(loaded);
  // A save with no change writes the same bytes, protected forms included.
  EXPECT_EQ(read_bytes(kFile), written);
  loaded.set("Home", "ka_sec", "45");
  // Setting the same empty value the read gave keeps the old protected form; only the ka_sec edit
  // reaches the file.
  loaded.set("Home", "p_pass", "");
  file.save(loaded);
  EXPECT_EQ(read_bytes(kFile), crlf("[Home]\nlocal_port = 4000\np_pass = " + home_blob + "\nka_sec = 45\n\n"
                                    "[Other]\np_pass = " + other_blob + "\n\n"));

  // A new password replaces it.
  loaded.set("Home", "p_pass", "new secret");
  file.save(loaded);
  EXPECT_EQ(read_bytes(kFile).find(home_blob), std::string::npos);
  EXPECT_NE(read_bytes(kFile).find(other_blob), std::string::npos);
  EXPECT_EQ((*load())["Home"]["p_pass"], "new secret");
}

TEST_F(ProfileFileTest, AReadOnlyFileMakesTheSaveFailAndStaysAsItWas) {
  write_bytes(kFile, "[Home]\nlocal_port = 4000\n");
  ProfileStore store;
  ProfileFile file(kFile);
  file.load(store);
  store.set("Home", "local_port", "4001");
  // Removing every write bit makes the file read-only for the save.
  fs::permissions(kFile, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  EXPECT_THROW(file.save(store), ProfileStoreError);
  // The failed save leaves the file's bytes and the folder's contents as they were.
  EXPECT_EQ(read_bytes(kFile), "[Home]\nlocal_port = 4000\n");
  EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{"multi_config.ini"});

  // The change stays in memory; the next successful save writes it.
  fs::permissions(kFile, fs::perms::owner_write, fs::perm_options::add);
  // The store still holds 4001, so the next save writes it in the writer's form.
  file.save(store);
  EXPECT_EQ(read_bytes(kFile), crlf("[Home]\nlocal_port = 4001\n\n"));
}

TEST_F(ProfileFileTest, AFileThatCouldNotBeReadAtStartUpIsNeverReplaced) {
  // A directory of that name cannot be opened as the profile file.
  fs::create_directory(kFile);
  write_bytes(kFile / "inside", "x");
  ProfileStore store;
  ProfileFile file(kFile);
  ASSERT_NO_THROW(file.load(store));
  EXPECT_TRUE(store.sections().empty());

  add_profile(store, "Home", kHome);
  try {
    file.save(store);
    // The save must refuse, naming the file in its message.
    FAIL() << "saved over a file that could not be read";
  } catch (const ProfileStoreError& e) {
    EXPECT_NE(std::string(e.what()).find("multi_config.ini"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(fs::is_directory(kFile));
  // The directory and what is inside it are left alone.
  EXPECT_EQ(read_bytes(kFile / "inside"), "x");

  // Even once the way is clear, this run does not replace what it never read.
  fs::remove_all(kFile);
  write_bytes(kFile, "[Unread]\n");
  EXPECT_THROW(file.save(store), ProfileStoreError);
  EXPECT_EQ(read_bytes(kFile), "[Unread]\n");
}

// The load finds no file, then a directory appears at the path before the save.
TEST_F(ProfileFileTest, ADirectoryThatAppearsInTheWayMakesTheSaveFail) {
  ProfileStore store;
  ProfileFile file(kFile);
  file.load(store);
  add_profile(store, "Home", kHome);
  fs::create_directory(kFile);
  // The save fails, the directory stays, and no temporary file is left in the folder.
  EXPECT_THROW(file.save(store), ProfileStoreError);
  EXPECT_TRUE(fs::is_directory(kFile));
  EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{"multi_config.ini"});
}

TEST_F(ProfileFileTest, AFileThatCannotBeParsedFailsTheLoadNamingTheFile) {
  write_bytes(kFile, "[Home]\na = 1\n[Home]\n");
  ProfileStore store;
  try {
    ProfileFile(kFile).load(store);
    FAIL() << "loaded";
  } catch (const ProfileFileError& e) {
    EXPECT_NE(std::string(e.what()).find("multi_config.ini"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("line 3"), std::string::npos);
  }
  // The failed load leaves the store without any sections.
  EXPECT_TRUE(store.sections().empty());
}

// ---- Names and values the file cannot keep --------------------------------

struct KeepCase {
  // Names the instance and is what PrintTo prints for it.
  const char* label;
  // "Home" makes the case set a value in the existing profile; any other name adds a new profile.
  std::string name;
  std::string key;
  std::string value;
  std::optional<std::string> read_back;  // nullopt: refused, naming `reason`
  std::string reason = {};  // "{page}" stands for the code page's name
  // The case holds characters that some code pages hold and others do not: it
  // runs only where the active code page holds the name and the value exactly
  // when the case reads back.
  bool by_code_page = false;
};

// Google Test calls this to print the parameter, so failure messages show the label rather than
// the raw bytes.
void PrintTo(const KeepCase& c, std::ostream* os) { *os << c.label; }

class KeepTest : public store_test::InTempFolder, public ::testing::WithParamInterface<KeepCase> {};

// A new profile's name, or a value set in the profile Home, is either saved
// and read back by the next start as it was given (a value losing only white
// space at its two ends), or refused before the store changes, so that the
// next save writes the same bytes.
TEST_P(KeepTest, ReadsBackAfterTheNextStartOrIsRefusedLeavingTheFile) {
  const KeepCase& c = GetParam();
  const std::string page = platform::ansi_code_page_name();
  // Compares the active code page with the case's expectation: a case meant to read back is
  // skipped where the page cannot encode its name and value, and a refused case where the page
  // can.
  if (c.by_code_page && platform::utf8_to_ansi(c.name + c.value).has_value() != c.read_back.has_value()) {
    GTEST_SKIP() << "code page " << page << (c.read_back ? " cannot hold" : " holds") << " the case's text";
  }
  std::string reason = c.reason;
  // Replaces the six characters of "{page}" with the active code page's name.
  if (const std::size_t at = reason.find("{page}"); at != std::string::npos) reason.replace(at, 6, page);
  {
    // Saves a plain Home first, so a refused change can be compared with these bytes.
    ProfileStore first;
    add_profile(first, "Home", kHome);
    ProfileFile(kFile).save(first);
  }
  const std::string before = read_bytes(kFile);
  ProfileStore store;
  ProfileFile file(kFile);
  file.load(store);
  try {
    // Either add_section or set may refuse; both sit in the same try block.
    if (c.name != "Home") store.add_section(c.name);
    store.set(c.name, c.key, c.value);
    EXPECT_TRUE(c.read_back) << "not refused";
  } catch (const ProfileStoreError& e) {
    EXPECT_FALSE(c.read_back) << "refused: " << e.what();
    EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
  }
  // The save runs in both outcomes: after a refusal the bytes must match the earlier file, showing
  // that the store did not change.
  file.save(store);
  if (!c.read_back) {
    EXPECT_EQ(read_bytes(kFile), before);
    return;
  }
  ProfileStore next_start;
  // A new store and a new ProfileFile stand for the next start.
  ProfileFile(kFile).load(next_start);
  EXPECT_EQ(next_start.get(c.name, c.key, "missing"), *c.read_back);
  // Everything else stays the same: Home keeps kHome apart from the key that was set, and a new
  // profile comes after Home.
  if (c.name == "Home") {
    KeyValues home = kHome;
    for (auto& [key, value] : home) {
      if (key == c.key) value = *c.read_back;
    }
    EXPECT_EQ(next_start.sections(), std::vector<std::string>{"Home"});
    EXPECT_EQ(next_start.items("Home"), home);
  } else {
    EXPECT_EQ(next_start.sections(), (std::vector<std::string>{"Home", c.name}));
    EXPECT_EQ(next_start.items("Home"), kHome);
  }
}

// Reasons that several cases share; the test looks for them as substrings of the error message.
const char* const kLineBreakInName = "The profile name holds a line break";
const char* const kCarriageReturn = "The value of key \"remote_host\" holds a carriage return";
const char* const kWhiteSpace = "The value of key \"remote_host\" holds white space next to a line break";

// Names with a CR or LF are refused, as are the exact "DEFAULT" and the empty name; brackets,
// comment signs, blanks at the ends and "DEFAULT " with a blank are kept.
INSTANTIATE_TEST_SUITE_P(
    Names, KeepTest,
    ::testing::Values(
        KeepCase{"LineFeed", "Two\nLines", "remote_host", "h", std::nullopt, kLineBreakInName},
        KeepCase{"CarriageReturn", "Two\rLines", "remote_host", "h", std::nullopt, kLineBreakInName},
        KeepCase{"TrailingLineEnd", "Two\r\n", "remote_host", "h", std::nullopt, kLineBreakInName},
        KeepCase{"HeaderAndKeyInside", "x]\nlocal_port = 9\n[y", "remote_host", "h", std::nullopt,
                 kLineBreakInName},
        KeepCase{"Reserved", "DEFAULT", "remote_host", "h", std::nullopt, "reserved"},
        KeepCase{"Empty", "", "remote_host", "h", std::nullopt, "cannot be empty"},
        KeepCase{"ClosingBracketInside", "a]b", "remote_host", "h", "h"},
        KeepCase{"Brackets", "[x]", "remote_host", "h", "h"},
        KeepCase{"BlanksAtBothEnds", "  spaced  ", "remote_host", "h", "h"},
        KeepCase{"TabOnly", "\t", "remote_host", "h", "h"},
        KeepCase{"CommentSigns", "#;=:", "remote_host", "h", "h"},
        KeepCase{"ReservedWithABlank", "DEFAULT ", "remote_host", "h", "h"}),
    [](const auto& info) { return std::string(info.param.label); });

// Multi-line values are kept; blanks before the first line and trailing breaks and blanks are
// dropped, so "a\nb \n \t\n\n" reads "a\nb". Carriage returns, blanks beside a break and lines
// starting with "#" or ";" are refused, while p_pass keeps everything.
INSTANTIATE_TEST_SUITE_P(
    Values, KeepTest,
    ::testing::Values(
        KeepCase{"TwoLines", "Home", "remote_host", "a\nb", "a\nb"},
        KeepCase{"EmptyFirstLine", "Home", "remote_host", "\nb", "\nb"},
        KeepCase{"EmptyLineInside", "Home", "remote_host", "a\n\n\nb", "a\n\n\nb"},
        KeepCase{"SignsInsideLines", "Home", "remote_host", "a # b\nc ; d\n[e]\nf = g: h", "a # b\nc ; d\n[e]\nf = g: h"},
        KeepCase{"PercentOnALine", "Home", "remote_host", "%(p_user)s\n%%", "%(p_user)s\n%%"},
        KeepCase{"BlanksBeforeTheFirstLine", "Home", "remote_host", " \t a\nb", "a\nb"},
        KeepCase{"BlankFirstLine", "Home", "remote_host", "  \nb", "\nb"},
        KeepCase{"TrailingLineBreaksAndBlanks", "Home", "remote_host", "a\nb \n \t\n\n", "a\nb"},
        KeepCase{"TrailingCarriageReturns", "Home", "remote_host", "a\r\n\r", "a"},
        KeepCase{"PasswordKeepsEverything", "Home", "p_pass", " a \r\n#b\n\t;c \n", " a \r\n#b\n\t;c \n"},
        KeepCase{"CarriageReturnLineFeed", "Home", "remote_host", "a\r\nb", std::nullopt, kCarriageReturn},
        KeepCase{"LoneCarriageReturn", "Home", "remote_host", "a\rb", std::nullopt, kCarriageReturn},
        KeepCase{"BlankBeforeABreak", "Home", "remote_host", "a \nb", std::nullopt, kWhiteSpace},
        KeepCase{"BlankAfterABreak", "Home", "remote_host", "a\n b", std::nullopt, kWhiteSpace},
        KeepCase{"IndentedLine", "Home", "remote_host", "a\n\tb", std::nullopt, kWhiteSpace},
        KeepCase{"NoBreakSpaceAfterABreak", "Home", "remote_host", "a\n\xc2\xa0" "b", std::nullopt, kWhiteSpace},
        KeepCase{"BlankLineInside", "Home", "remote_host", "a\n \nb", std::nullopt, kWhiteSpace},
        KeepCase{"BlankInsideThirdLine", "Home", "remote_host", "a\nb \nc", std::nullopt, kWhiteSpace},
        KeepCase{"HashLine", "Home", "remote_host", "a\n#b", std::nullopt,
                 "The value of key \"remote_host\" holds a line that begins with \"#\""},
        KeepCase{"SemicolonLine", "Home", "remote_host", "a\n\n;b", std::nullopt,
                 "The value of key \"remote_host\" holds a line that begins with \";\""}),
    [](const auto& info) { return std::string(info.param.label); });

// Names and values outside ASCII: refused, naming the first character that
// the code page cannot hold, or kept; the line rules come first.
INSTANTIATE_TEST_SUITE_P(
    CodePage, KeepTest,
    ::testing::Values(
        KeepCase{.label = "NameHeld", .name = "Café", .key = "remote_host", .value = "h", .read_back = "h",
                 .by_code_page = true},
        KeepCase{.label = "NameHeldInTwoBytes", .name = "ゲーム", .key = "remote_host", .value = "h",
                 .read_back = "h", .by_code_page = true},
        KeepCase{.label = "NameNotHeld", .name = "Ādam", .key = "remote_host", .value = "h",
                 .read_back = std::nullopt,
                 .reason = "The profile name holds the character Ā (U+0100), which code page {page} cannot hold",
                 .by_code_page = true},
        KeepCase{.label = "NameBeyondTheBasicPlane", .name = "Game \U0001F3B2", .key = "remote_host",
                 .value = "h", .read_back = std::nullopt,
                 .reason = "The profile name holds the character \U0001F3B2 (U+1F3B2), which code page {page} "
                           "cannot hold",
                 .by_code_page = true},
        KeepCase{.label = "NameLineBreakBeforeCharacter", .name = "Ādam\nSmith", .key = "remote_host",
                 .value = "h", .read_back = std::nullopt, .reason = kLineBreakInName},
        KeepCase{.label = "NameNotUtf8", .name = "a\xff" "b", .key = "remote_host", .value = "h",
                 .read_back = std::nullopt,
                 .reason = "The profile name holds a byte that is not part of well-formed UTF-8 text"},
        KeepCase{.label = "ValueHeld", .name = "Home", .key = "remote_host", .value = "café.example",
                 .read_back = "café.example", .by_code_page = true},
        KeepCase{.label = "ValueHeldInTheHighControls", .name = "Home", .key = "p_user", .value = "€uro",
                 .read_back = "€uro", .by_code_page = true},
        KeepCase{.label = "ValueNotHeldNamesTheFirst", .name = "Home", .key = "remote_host",
                 .value = "пример.рф", .read_back = std::nullopt,
                 .reason = "The value of key \"remote_host\" holds the character п (U+043F), which code page "
                           "{page} cannot hold",
                 .by_code_page = true},
        KeepCase{.label = "ValueOfAnotherKeyNotHeld", .name = "Home", .key = "note", .value = "snow \u2603",
                 .read_back = std::nullopt,
                 .reason = "The value of key \"note\" holds the character \u2603 (U+2603), which code page "
                           "{page} cannot hold",
                 .by_code_page = true},
        KeepCase{.label = "ValueTrailingSpaceNotHeld", .name = "Home", .key = "remote_host",
                 .value = "host\u3000", .read_back = std::nullopt,
                 .reason = "The value of key \"remote_host\" holds the character \u3000 (U+3000), which code page "
                           "{page} cannot hold",
                 .by_code_page = true},
        KeepCase{.label = "ValueCommentLineBeforeCharacter", .name = "Home", .key = "remote_host",
                 .value = "a\n#Ā", .read_back = std::nullopt,
                 .reason = "The value of key \"remote_host\" holds a line that begins with \"#\""},
        KeepCase{.label = "ValueNotUtf8", .name = "Home", .key = "remote_host", .value = "caf\xc3",
                 .read_back = std::nullopt,
                 .reason = "The value of key \"remote_host\" holds a byte that is not part of well-formed UTF-8 "
                           "text"},
        KeepCase{.label = "PasswordHoldsAnyCharacter", .name = "Home", .key = "p_pass",
                 .value = "Ādam пароль \U0001F3B2", .read_back = "Ādam пароль \U0001F3B2"}),
    [](const auto& info) { return std::string(info.param.label); });

// What the reader makes of a value written in the writer's form (a tab after
// each line break), compared with what the store refuses, over every text of
// up to five characters from a small alphabet: refused exactly when the value
// would come back as another text than the value less the white space at its
// two ends.
TEST(KeepRuleTest, RefusesExactlyTheValuesThatWouldComeBackChanged) {
  // Seven characters and lengths 0 to 5 give 1 + 7 + 49 + 343 + 2401 + 16807 = 19608 texts.
  const std::string alphabet = "a #;\t\n\r";
  const auto is_blank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; };
  std::vector<std::string> texts{""};
  // Each round extends only the texts added in the round before, the range from..to, by every
  // character.
  for (std::size_t from = 0, length = 0; length < 5; ++length) {
    const std::size_t to = texts.size();
    for (std::size_t i = from; i < to; ++i) {
      for (const char ch : alphabet) texts.push_back(texts[i] + ch);
    }
    from = to;
  }
  std::size_t refused = 0;
  for (const std::string& value : texts) {
    std::string written;
    // Builds the writer's form: each line break, with a CR LF pair counted as one, becomes
    // "\r\n\t", so "a\r\nb" is written as "a\r\n\tb".
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '\r' || value[i] == '\n') {
        if (value[i] == '\r' && i + 1 < value.size() && value[i + 1] == '\n') ++i;
        written += "\r\n\t";
      } else {
        written += value[i];
      }
    }
    ProfileStore reader;
    reader.read_text("[P]\r\nv = " + written + "\r\n", "multi_config.ini");
    const std::string read_back = reader.items("P").at(0).second;

    // Trailing spaces, tabs and line breaks are cut, then leading spaces and tabs: " a\n" is
    // expected back as "a".
    std::string expected = value;
    while (!expected.empty() && is_blank(expected.back())) expected.pop_back();
    std::size_t lead = 0;
    while (lead < expected.size() && (expected[lead] == ' ' || expected[lead] == '\t')) ++lead;
    expected.erase(0, lead);

    ProfileStore store;
    store.add_section("P");
    bool accepted = true;
    try {
      store.set("P", "v", value);
    } catch (const ProfileStoreError&) {
      accepted = false;
      ++refused;
    }
    // A value is accepted exactly when the reader gives back the expected text.
    EXPECT_EQ(accepted, read_back == expected) << testing::PrintToString(value) << " reads back as "
                                               << testing::PrintToString(read_back);
    // Accepted values also go through the store's own writer and reader.
    if (accepted) {
      std::ostringstream out;
      store.write(out);
      ProfileStore reloaded;
      reloaded.read_text(out.str(), "multi_config.ini");
      EXPECT_EQ(reloaded.items("P").at(0).second, expected) << testing::PrintToString(value);
    }
  }
  // At least one value must be refused, so that accepting everything cannot pass.
  EXPECT_GT(refused, 0u);
}

// The same for names, over every text of up to five characters: refused
// exactly when the header "[" name "]" would not read back as one profile of
// that name.
TEST(KeepRuleTest, RefusesExactlyTheNamesThatWouldNotReadBack) {
  // The same 19608 texts, drawn from brackets, a blank, "#" and line breaks.
  const std::string alphabet = "a[] #\n\r";
  std::vector<std::string> names{""};
  for (std::size_t from = 0, length = 0; length < 5; ++length) {
    const std::size_t to = names.size();
    for (std::size_t i = from; i < to; ++i) {
      for (const char ch : alphabet) names.push_back(names[i] + ch);
    }
    from = to;
  }
  // Starts at 1 to skip the empty name.
  for (std::size_t i = 1; i < names.size(); ++i) {
    const std::string& name = names[i];
    bool reads_back = false;
    try {
      ProfileStore reader;
      reader.read_text("[" + name + "]\r\nv = 1\r\n", "multi_config.ini");
      // It reads back only as one section with this name holding its single key; a
      // ProfileFileError counts as not reading back.
      reads_back = reader.sections() == std::vector<std::string>{name} && reader.items(name).size() == 1;
    } catch (const ProfileFileError&) {
    }
    ProfileStore store;
    bool accepted = true;
    try {
      store.add_section(name);
    } catch (const ProfileStoreError&) {
      accepted = false;
    }
    EXPECT_EQ(accepted, reads_back) << testing::PrintToString(name);
  }
}

// A value as a read of the file gives it, joined from continuation lines and
// in the code page's own characters, is set again unchanged by an edit that
// keeps the form as shown: never refused, and written back in the same form.
TEST_F(ProfileFileTest, ValuesReadFromTheFileAreKeptWhenSetAgain) {
  // Indented continuation lines, a comment between them, blank lines, an empty first line and text
  // in the code page, with "Zoe" where the page cannot encode the accented text.
  write_bytes(kFile,
              "[Home]\n"
              "motd =   line one  \n"
              "    line two  \n"
              "\n"
              "; a comment between the lines\n"
              "\t\tline #four ;\n"
              "  \n"
              "lead =\n"
              "  after an empty first line\n"
              "remote_host = plain\n"
              "city = " + platform::utf8_to_ansi("Zoë € café").value_or("Zoe") + "\n");
  ProfileStore store;
  ProfileFile file(kFile);
  file.load(store);
  // The writer's UTF-8 output just after the load, before any value is set again.
  std::ostringstream first;
  store.write(first);
  for (const auto& [key, value] : store.items("Home")) {
    // No value as read is found unkeepable.
    EXPECT_EQ(profile_value_unkeepable(key, value), std::nullopt) << key;
    store.set("Home", key, value);
  }
  file.save(store);
  // The saved file equals that first output in the code page, so setting every value again changed
  // nothing.
  EXPECT_EQ(read_bytes(kFile), platform::utf8_to_ansi(first.str()));
  // The comment and the blank-only line drop out, while "#" and ";" inside a line stay.
  EXPECT_EQ(store.get("Home", "motd", ""), "line one\nline two\n\nline #four ;");
  EXPECT_EQ(store.get("Home", "lead", ""), "\nafter an empty first line");
}

}  // namespace
