// Shared by the profile store tests: each test runs in a fresh temporary folder
// that is also the working directory, with the password key kept inside it, so
// no test touches the real home directory or another test's files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "profiles/profile_store.h"
#include "platform/secret_protect.h"

namespace store_test {

namespace fs = std::filesystem;

class TempWorkingFolder {
 public:
  TempWorkingFolder() : previous_(fs::current_path()) {
    std::random_device entropy;
    path_ = fs::temp_directory_path() /
            ("vantrel-store-" + std::to_string(entropy()) + "-" + std::to_string(entropy()));
    fs::create_directories(path_);
    fs::current_path(path_);
    platform::set_secret_key_directory(path_ / "key");
  }
  ~TempWorkingFolder() {
    std::error_code ec;
    fs::current_path(previous_, ec);
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  TempWorkingFolder(const TempWorkingFolder&) = delete;
  TempWorkingFolder& operator=(const TempWorkingFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path previous_;
  fs::path path_;
};

class InTempFolder : public ::testing::Test {
 protected:
  TempWorkingFolder folder;
};

inline void write_bytes(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << file;
}

inline std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The store in the profile file's form, with "\n" in place of each CR LF.
inline std::string dump(const ProfileStore& store) {
  std::ostringstream out;
  store.write(out);
  std::string text = out.str();
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    plain += text[i];
  }
  return plain;
}

// Line ends as the profile file writes them.
inline std::string crlf(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace store_test
