// Starting and stopping bridges from the main window: the action button
// follows the selection and the bridge manager's answer, never its own label,
// and each press redraws the list and selects the row again.
#include <gtest/gtest.h>

#include <wx/button.h>

#include <algorithm>
#include <string>
#include <vector>

#include "frame_test_support.h"

namespace {

using namespace frame_test;

[[maybe_unused]] const bool registered = (register_environments(), true);

}  // namespace

// Under ThreadSanitizer: the toolkit's font library initialises on a thread of
// its own and synchronises in ways the uninstrumented library does not show.
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libfontconfig.so.1\n"; }

namespace {

// A listening socket that holds a loopback port, so a bridge cannot bind it.
class PortHolder {
 public:
  explicit PortHolder(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 1) == 0;
  }
  ~PortHolder() { release(); }
  bool bound() const { return bound_; }
  void release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool bound_ = false;
};

class BridgeControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = free_port();
    ASSERT_NE(port_, 0);
    write_file("multi_config.ini", "[Home]\r\nlocal_port = " + std::to_string(port_) +
                                       "\r\n\r\n[Other]\r\nlocal_port = 1\r\n\r\n");
    frame_ = new MainFrame;
  }
  void TearDown() override {
    frame_->manager.stop("Home");
    frame_->Destroy();
    wxTheApp->ProcessPendingEvents();
  }

  void press() {
    wxCommandEvent event(wxEVT_BUTTON);
    frame_->on_action(event);
  }
  std::string label() const { return frame_->btn_action->GetLabelText().utf8_string(); }
  std::string status(long row) const { return rows(*frame_->list)[row][1]; }

  std::vector<std::string> hear(size_t count) { return frame_test::hear(speech_, count); }

  WorkingDirectory dir_;
  SpokenTexts speech_;
  MainFrame* frame_ = nullptr;
  int port_ = 0;
};

TEST_F(BridgeControlTest, StartAndStopFromTheButton) {
  frame_->refresh_list("Home");
  EXPECT_EQ(label(), "Start Home");
  EXPECT_EQ(speech_.take(), std::vector<std::string>{"Home is stopped"});

  press();
  EXPECT_TRUE(frame_->manager.is_running("Home"));
  EXPECT_EQ(status(0), "RUNNING");
  EXPECT_EQ(status(1), "Stopped");
  EXPECT_EQ(selected_rows(*frame_->list), std::vector<long>{0});
  EXPECT_EQ(label(), "Stop Home");
  // The window's text and the listener's come in no fixed order.
  std::vector<std::string> heard = hear(2);
  std::sort(heard.begin(), heard.end());
  EXPECT_EQ(heard, (std::vector<std::string>{"Home bridge started.", "Home is running"}));
  // The listener takes the client; its profile names no proxy, so the set-up
  // fails and says so.
  EXPECT_TRUE(accepts_connections(port_));
  EXPECT_EQ(hear(1), std::vector<std::string>{"Proxy link for Home failed."});

  press();
  EXPECT_FALSE(frame_->manager.is_running("Home"));
  EXPECT_EQ(status(0), "Stopped");
  EXPECT_EQ(selected_rows(*frame_->list), std::vector<long>{0});
  EXPECT_EQ(label(), "Start Home");
  EXPECT_EQ(speech_.take(), (std::vector<std::string>{"Home bridge stopped.", "Home is stopped"}));
  EXPECT_TRUE(pump_until([&] { return !accepts_connections(port_); }));
}

TEST_F(BridgeControlTest, RunningIsAnsweredForTheExactNameOnly) {
  BridgeManager fresh;
  for (const char* name : {"Home", "home", "", "Home "}) EXPECT_FALSE(fresh.is_running(name)) << name;

  frame_->refresh_list("Home");
  press();
  hear(3);
  EXPECT_TRUE(frame_->manager.is_running("Home"));
  for (const char* name : {"home", "HOME", "Home ", " Home", "Hom", "Other"})
    EXPECT_FALSE(frame_->manager.is_running(name)) << name;
}

TEST_F(BridgeControlTest, APressWithoutSelectionDoesNothing) {
  frame_->refresh_list("Home");
  frame_->refresh_list();  // as after a delete: no row selected, the label stays
  speech_.take();
  press();
  EXPECT_FALSE(frame_->manager.is_running("Home"));
  EXPECT_EQ(label(), "Start Home");
  EXPECT_EQ(status(0), "Stopped");
  EXPECT_TRUE(selected_rows(*frame_->list).empty());
  EXPECT_TRUE(speech_.take().empty());
}

// After the listener failed, the label usually still offers "Stop" (unless the
// failure came before the re-selection asked the manager); either way the
// press follows the manager and starts the bridge again.
TEST_F(BridgeControlTest, APressAfterAFailedListenerStartsItAgain) {
  PortHolder holder(port_);
  ASSERT_TRUE(holder.bound());
  frame_->refresh_list("Home");
  press();
  std::vector<std::string> heard;
  ASSERT_TRUE(pump_until([&] {
    for (auto& text : speech_.take()) heard.push_back(text);
    return std::count(heard.begin(), heard.end(), "Error starting Home. Port might be in use.") > 0;
  }));
  EXPECT_FALSE(frame_->manager.is_running("Home"));
  holder.release();
  press();
  EXPECT_TRUE(frame_->manager.is_running("Home"));
  EXPECT_EQ(label(), "Stop Home");
  heard = hear(2);
  std::sort(heard.begin(), heard.end());
  EXPECT_EQ(heard, (std::vector<std::string>{"Home bridge started.", "Home is running"}));
  EXPECT_TRUE(accepts_connections(port_));
  EXPECT_EQ(hear(1), std::vector<std::string>{"Proxy link for Home failed."});
}

// The label offers "Stop" while the manager no longer runs the profile (here
// stopped behind the window's back): the press starts it.
TEST_F(BridgeControlTest, APressFollowsTheManagerNotTheLabel) {
  frame_->refresh_list("Home");
  press();
  hear(3);
  ASSERT_EQ(label(), "Stop Home");
  frame_->manager.stop("Home");
  ASSERT_TRUE(pump_until([&] { return !accepts_connections(port_); }));
  speech_.take();

  press();
  EXPECT_TRUE(frame_->manager.is_running("Home"));
  EXPECT_EQ(label(), "Stop Home");
  std::vector<std::string> heard = hear(2);
  std::sort(heard.begin(), heard.end());
  EXPECT_EQ(heard, (std::vector<std::string>{"Home bridge started.", "Home is running"}));
}

TEST_F(BridgeControlTest, APressForAProfileTheStoreNoLongerHoldsStartsNothing) {
  frame_->refresh_list("Home");
  speech_.take();
  frame_->config.remove_section("Home");
  // Each failed press is announced, the second as the first.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string failure;
    try {
      press();
    } catch (const ProfileStoreError& e) {
      failure = e.what();
    }
    ASSERT_FALSE(failure.empty());
    EXPECT_FALSE(frame_->manager.is_running("Home"));
    EXPECT_EQ(rows(*frame_->list).size(), 2u);
    EXPECT_EQ(label(), "Start Home");
    EXPECT_EQ(speech_.take(), std::vector<std::string>{"Could not start the bridge: " + failure + "."});
  }
}

}  // namespace
