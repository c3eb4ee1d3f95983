// Shared by the speech tests that run start-up: a fresh working directory per
// test, the built-in settings restored, and every record of the "nvda" logger.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "speech/config.h"
#include "speech/fixture_calls.h"
#include "speech/nvda.h"
#include "speech/test_folder.h"

namespace speech_test {

// One record of the nvda logger; tests compare level and message.
struct Record {
  logging::Level level;
  std::string message;
  bool operator==(const Record&) const = default;
};

// Lets googletest print records in failure messages; the name is picked by the level's numeric
// value.
inline std::ostream& operator<<(std::ostream& out, const Record& record) {
  static constexpr const char* names[] = {"debug", "info", "error"};
  return out << names[static_cast<int>(record.level)] << " \"" << record.message << "\"";
}

inline Record info_record(std::string message) { return {logging::Level::info, std::move(message)}; }
inline Record error_record(std::string message) { return {logging::Level::error, std::move(message)}; }
inline Record debug_record(std::string message) { return {logging::Level::debug, std::move(message)}; }

// The path's UTF-8 text as a plain string, so it can be joined into the expected record messages.
inline std::string path_text(const std::filesystem::path& path) {
  auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

// Polls until `done` holds; speech threads and their records are not awaited
// otherwise. The bound only keeps a broken build from hanging.
inline bool eventually(const std::function<bool()>& done) {
  // Polls every 2 milliseconds for up to 60 seconds, then gives up with false.
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Gives each test a fresh folder as working directory, clears the address and digest, turns
// interruption on, and collects the nvda logger's records; TearDown undoes all of it. Records
// arrive from speech threads too, so every access to them takes mutex_.
class SpeechStartUpTest : public testing::Test {
 protected:
  void SetUp() override {
    previous_directory_ = std::filesystem::current_path();
    // Start-up resolves the library path against the working directory, so each test's library
    // lives in its own folder.
    std::filesystem::current_path(folder_.path());
    config::DLL_URL.clear();
    config::DLL_SHA256.clear();
    config::SPEECH_INTERRUPT_ENABLED = true;
    logging::set_record_observer([this](const std::string& logger, logging::Level level, const std::string& message) {
      // Records from every other logger are ignored.
      if (logger != "nvda") return;
      std::lock_guard lock(mutex_);
      records_.push_back({level, message});
    });
  }

  void TearDown() override {
    // The observer goes first so no later record reaches this fixture's records after the test.
    logging::set_record_observer(nullptr);
    std::filesystem::current_path(previous_directory_);
    config::DLL_URL.clear();
    config::DLL_SHA256.clear();
    config::SPEECH_INTERRUPT_ENABLED = true;
  }

  std::filesystem::path dll_path() const { return folder_.path() / nvda::DLL_FILE; }

  // copy_file with default options fails if the file already exists, so each test places one
  // fixture at most.
  void place_fixture(const char* built_fixture) { std::filesystem::copy_file(built_fixture, dll_path()); }

  std::vector<Record> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  void clear_records() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }
  size_t record_count() {
    std::lock_guard lock(mutex_);
    return records_.size();
  }

  // Re-reads the fixture's whole file on each call, so every result is current.
  std::vector<fixture::Call> calls() const { return fixture::read_calls(folder_.path()); }

  std::vector<fixture::Call> wait_for_calls(size_t count) {
    // A timeout is reported as a failure, but the calls read so far are still returned so the test
    // can show them.
    EXPECT_TRUE(eventually([&] { return calls().size() >= count; })) << "calls: " << calls().size();
    return calls();
  }
  void wait_for_records(size_t count) {
    EXPECT_TRUE(eventually([&] { return record_count() >= count; })) << "records: " << record_count();
  }

  TestFolder folder_;

 private:
  std::filesystem::path previous_directory_;
  std::mutex mutex_;
  std::vector<Record> records_;
};

}  // namespace speech_test
