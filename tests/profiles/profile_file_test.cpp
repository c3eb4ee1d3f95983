// The profile file as the program loads and saves it: the writer's exact bytes,
// round trips through the reader, the code page, the protected password, and a
// save that either replaces the whole file or leaves it as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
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

const fs::path kFile = "multi_config.ini";

const KeyValues kHome = {
    {"local_port", "4000"}, {"remote_host", "10.0.0.5"}, {"remote_port", "23"}, {"p_host", "10.0.0.9"},
    {"p_port", "1080"},     {"p_user", ""},              {"p_pass", ""},        {"ka_sec", "30"},
};

void add_profile(ProfileStore& store, const std::string& name, const KeyValues& values) {
  if (!store.has_section(name)) store.add_section(name);
  for (const auto& [k, v] : values) store.set(name, k, v);
}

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
    auto store = std::make_unique<ProfileStore>();
    ProfileFile(kFile).load(*store);
    return store;
  }
};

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
  EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{"multi_config.ini"});

  // Deleting the last profile leaves a file of zero bytes, which loads empty.
  store.remove_section("Home");
  file.save(store);
  EXPECT_TRUE(fs::exists(kFile));
  EXPECT_EQ(fs::file_size(kFile), 0u);
  EXPECT_TRUE(load()->sections().empty());
}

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
  EXPECT_EQ(store.get("Home", "ka_sec", "30"), "60");
  EXPECT_EQ(store.get("Home", "motd", ""), "line one\nline two\n\nline four");
  store.set("Home", "remote_host", "a");
  file.save(store);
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

TEST_F(ProfileFileTest, RoundTripsThroughTheReader) {
  ProfileStore store;
  add_profile(store, "Home", kHome);
  add_profile(store, "a]b", {{"remote_host", "host # not ; a comment"}});
  add_profile(store, "x", {{"v", "lower"}});
  add_profile(store, "X", {{"v", "upper"}});
  add_profile(store, " lead", {{"v", "inner  blanks  kept"}});
  add_profile(store, "Café €", {{"v", "naïve ÿ"}});
  add_profile(store, "multi", {{"v", "one\ntwo\r\n\nfour"}, {"w", "=:"}});
  add_profile(store, "pct", {{"v", "100%"}, {"w", "%(v)s"}});
  ProfileFile(kFile).save(store);

  const auto loaded_store = load();
  const ProfileStore& loaded = *loaded_store;
  ASSERT_EQ(loaded.sections(), store.sections());
  for (const std::string& name : store.sections()) {
    KeyValues expected = store.items(name);
    if (name == "multi") expected[0].second = "one\ntwo\n\nfour";  // a lone CR LF becomes a line break
    EXPECT_EQ(loaded.items(name), expected) << name;
  }
  EXPECT_NE(read_bytes(kFile).find("v = 100%%\r\nw = %%(v)s\r\n"), std::string::npos);  // each "%" doubled
  EXPECT_NE(read_bytes(kFile).find("[Caf\xe9 \x80]\r\n"), std::string::npos);  // in the code page
}

TEST_F(ProfileFileTest, SurroundingBlanksOfAValueAreLostExceptForThePassword) {
  ProfileStore store;
  add_profile(store, "Home", {{"p_user", "  user  "}, {"p_pass", "  pass word  "}});
  ProfileFile(kFile).save(store);
  const auto loaded_store = load();
  const ProfileStore& loaded = *loaded_store;
  EXPECT_EQ(loaded.items("Home"), (KeyValues{{"p_user", "user"}, {"p_pass", "  pass word  "}}));
}

TEST_F(ProfileFileTest, ACharacterOutsideTheCodePageFailsTheSaveAndKeepsTheFile) {
  ProfileStore store;
  add_profile(store, "Home", kHome);
  ProfileFile file(kFile);
  file.save(store);
  const std::string before = read_bytes(kFile);

  // Profile, key, value, and the line of the text that cannot be encoded.
  for (const auto& [name, key, value, line] : std::vector<std::tuple<std::string, std::string, std::string, int>>{
           {"Дом", "v", "x", 11},
           {"Home", "v", "snow \u2603", 10},
           {"Home", "ключ", "x", 10},
           {"Home", "v", "\U0001F600", 10}}) {
    if (platform::utf8_to_ansi(name + key + value)) continue;  // the active code page holds it
    ProfileStore bad;
    add_profile(bad, "Home", kHome);
    add_profile(bad, name, {{key, value}});
    try {
      file.save(bad);
      ADD_FAILURE() << "saved " << name << " " << key << " " << value;
    } catch (const ProfileStoreError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find("multi_config.ini"), std::string::npos) << message;
      EXPECT_NE(message.find("line " + std::to_string(line) + " "), std::string::npos) << message;
      EXPECT_NE(message.find(platform::ansi_code_page_name()), std::string::npos) << message;
    }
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
  EXPECT_NE(text.find("p_pass = " + std::string(platform::kProtectedSecretMarker)), std::string::npos);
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
  EXPECT_EQ(platform::unprotect_secret(stored), "a%%b%%%%c%%(p_user)s");
  EXPECT_EQ((*load())["Home"]["p_pass"], typed);

  write_bytes(kFile, "[Home]\np_user = bob\np_pass = " + platform::protect_secret("x%%y%(p_user)s") + "\n");
  const auto old_store = load();
  EXPECT_EQ((*old_store)["Home"]["p_pass"], "x%ybob");
  // An edit that leaves the password as it reads keeps its meaning.
  old_store->set("Home", "p_pass", (*old_store)["Home"]["p_pass"]);
  ProfileFile(kFile).save(*old_store);
  EXPECT_EQ((*load())["Home"]["p_pass"], "x%ybob");
}

TEST_F(ProfileFileTest, APlainPasswordInTheFileIsReadAndProtectedAtTheNextSave) {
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
  EXPECT_EQ(loaded["Home"]["p_pass"], "plain");
  EXPECT_EQ(loaded.items("Home"), store.items("Home"));
}

class RecordedErrors {
 public:
  RecordedErrors() {
    logging::set_record_observer([this](const std::string& logger, logging::Level level, const std::string& text) {
      if (level == logging::Level::error) records.push_back(logger + ": " + text);
    });
  }
  ~RecordedErrors() { logging::set_record_observer({}); }
  std::vector<std::string> records;
};

TEST_F(ProfileFileTest, APasswordThatCannotBeTurnedBackIsKeptUntilANewOneIsSet) {
  // Protected forms as another user's, another machine's or a damaged one would look.
  const std::string marker(platform::kProtectedSecretMarker);
  const std::string home_blob = marker + "AQ" + std::string(54, 'A');
  const std::string other_blob = marker + "AQ" + std::string(50, 'B') + "Cw==";
  write_bytes(kFile, crlf("[Home]\nlocal_port = 4000\np_pass = " + home_blob + "\nka_sec = 30\n\n"
                          "[Other]\np_pass = " + other_blob + "\n\n"));
  const std::string written = read_bytes(kFile);

  ProfileStore loaded;
  ProfileFile file(kFile);
  RecordedErrors errors;
  ASSERT_NO_THROW(file.load(loaded));
  ASSERT_EQ(errors.records.size(), 2u);
  EXPECT_NE(errors.records[0].find("\"Home\""), std::string::npos) << errors.records[0];
  EXPECT_NE(errors.records[1].find("\"Other\""), std::string::npos) << errors.records[1];
  for (const std::string& record : errors.records) {
    EXPECT_EQ(record.find(marker), std::string::npos) << record;
  }

  // Reads give an empty password, never the protected text.
  EXPECT_EQ(loaded["Home"]["p_pass"], "");
  EXPECT_EQ(loaded.get("Home", "p_pass", "?"), "");
  EXPECT_EQ(loaded.items("Home"), (KeyValues{{"local_port", "4000"}, {"p_pass", ""}, {"ka_sec", "30"}}));

  // Saves keep it unchanged, also after an edit that leaves the password alone.
  file.save(loaded);
  EXPECT_EQ(read_bytes(kFile), written);
  loaded.set("Home", "ka_sec", "45");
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
  fs::permissions(kFile, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  EXPECT_THROW(file.save(store), ProfileStoreError);
  EXPECT_EQ(read_bytes(kFile), "[Home]\nlocal_port = 4000\n");
  EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{"multi_config.ini"});

  // The change stays in memory; the next successful save writes it.
  fs::permissions(kFile, fs::perms::owner_write, fs::perm_options::add);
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
    FAIL() << "saved over a file that could not be read";
  } catch (const ProfileStoreError& e) {
    EXPECT_NE(std::string(e.what()).find("multi_config.ini"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(fs::is_directory(kFile));
  EXPECT_EQ(read_bytes(kFile / "inside"), "x");

  // Even once the way is clear, this run does not replace what it never read.
  fs::remove_all(kFile);
  write_bytes(kFile, "[Unread]\n");
  EXPECT_THROW(file.save(store), ProfileStoreError);
  EXPECT_EQ(read_bytes(kFile), "[Unread]\n");
}

TEST_F(ProfileFileTest, ADirectoryThatAppearsInTheWayMakesTheSaveFail) {
  ProfileStore store;
  ProfileFile file(kFile);
  file.load(store);
  add_profile(store, "Home", kHome);
  fs::create_directory(kFile);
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
  EXPECT_TRUE(store.sections().empty());
}

}  // namespace
