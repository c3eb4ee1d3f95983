// The bridge with the controller library loaded, where every announcement
// needs a speech thread of its own, while the system refuses thread starts:
// announcements that cannot be spoken are dropped with a record, clients whose
// threads cannot start are closed, and nothing ends the process.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/bridge_manager.h"
#include "bridge_test_support.h"
#include "common/log.h"
#include "speech/fixture_calls.h"
#include "speech/nvda.h"
#include "speech/test_folder.h"

namespace {

using namespace bridge_test;

constexpr std::string_view kDroppedRecord = "Error during NVDA speak thread: cannot start a thread";

class LoadedSpeechTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_directory_ = std::filesystem::current_path();
    std::filesystem::current_path(folder_.path());
    std::filesystem::copy_file(FIXTURE_FULL, folder_.path() / nvda::DLL_FILE);
    nvda::start_up();
    ASSERT_TRUE(nvda::loaded());
    logging::set_record_observer([this](const std::string& logger, logging::Level level, const std::string& text) {
      if (logger != "nvda" || level != logging::Level::error) return;
      std::lock_guard lock(mutex_);
      errors_.push_back(text);
    });
  }
  void TearDown() override {
    logging::set_record_observer(nullptr);
    std::filesystem::current_path(previous_directory_);
  }

  // Waits until the library has been asked to speak `text`.
  bool wait_for_speech(const std::string& text) {
    return eventually([&] {
      for (const fixture::Call& call : fixture::read_calls(folder_.path())) {
        if (call.kind == "speak" && call.text == text) return true;
      }
      return false;
    });
  }

  std::vector<std::string> errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }

  Profiles profiles;
  BridgeManager manager;

 private:
  speech_test::TestFolder folder_;
  std::filesystem::path previous_directory_;
  std::mutex mutex_;
  std::vector<std::string> errors_;
};

// Every record is about a dropped announcement, and there is at least one.
::testing::AssertionResult only_dropped_announcements(const std::vector<std::string>& errors) {
  if (errors.empty()) return ::testing::AssertionFailure() << "no announcement was dropped";
  for (const std::string& text : errors) {
    if (!text.starts_with(kDroppedRecord)) return ::testing::AssertionFailure() << "unexpected record: " << text;
  }
  return ::testing::AssertionSuccess();
}

TEST_F(LoadedSpeechTest, RefusedListenerThreadFailsTheStartQuietly) {
  ProfileAccess conf = profiles.add("S", {{"local_port", "0"}});
  {
    RefusedThreadStarts refused([] { return true; });
    EXPECT_NO_THROW(manager.start("S", conf));
    EXPECT_FALSE(manager.is_running("S"));
  }
  EXPECT_TRUE(only_dropped_announcements(errors()));
  manager.start("S", conf);
  EXPECT_TRUE(wait_for_speech("S bridge started."));
  manager.stop("S");
  EXPECT_TRUE(wait_for_speech("S bridge stopped."));
}

// A flood of clients while every other thread start is refused, so that
// set-up threads start but their announcements cannot, and the other way
// round. Each client is relayed or closed; the bridge, a connection relayed
// before the flood and a client after it are served.
TEST_F(LoadedSpeechTest, FloodWithThreadStartsRefusedClosesOnlyTheClientsHit) {
  Microsocks proxy;
  TcpServer echo_server{echo};
  const std::uint16_t port = free_port();
  manager.start("F", profiles.add("F", loopback_relay(port, proxy.port(), echo_server.port())));
  ASSERT_TRUE(wait_for_speech("F bridge started."));
  platform::Socket live = connect_to(port);
  send_text(live, "before");
  ASSERT_EQ(read_text(live, 6), "before");

  int relayed = 0;
  int closed = 0;
  {
    std::atomic<int> starts{0};
    RefusedThreadStarts refused([&starts] { return ++starts % 2 == 0; });
    for (int i = 0; i < 40; ++i) {
      platform::Socket client = connect_to(port);
      send_text(client, "ping");
      const std::string back = read_text(client, 4);
      if (back == "ping") {
        ++relayed;
      } else {
        ASSERT_TRUE(sees_end_of_stream(client)) << "client " << i << " was neither relayed nor closed";
        ++closed;
      }
    }
  }
  EXPECT_GT(closed, 0);
  EXPECT_TRUE(only_dropped_announcements(errors()));

  EXPECT_TRUE(manager.is_running("F"));
  send_text(live, "after");
  EXPECT_EQ(read_text(live, 5), "after");
  platform::Socket next = connect_to(port);
  send_text(next, "next");
  EXPECT_EQ(read_text(next, 4), "next");
  manager.stop("F");
  EXPECT_TRUE(wait_for_speech("F bridge stopped."));
}

}  // namespace
