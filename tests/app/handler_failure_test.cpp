// A failure that escapes a window handler, run by the program's real event
// loop: it is spoken and written to standard error, the loop goes on, the
// window stays in use, and closing the window still ends the loop.
#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include <memory>
#include <string>
#include <vector>

#include "frame_test_support.h"

namespace {

using namespace frame_test;

[[maybe_unused]] const bool registered = (register_environments(), true);

void click(wxWindow* window) {
  wxUIActionSimulator sim;
  sim.MouseMove(window->ClientToScreen(wxPoint(window->GetClientSize().x / 2, window->GetClientSize().y / 2)));
  wxTheApp->Yield(true);
  sim.MouseClick();
}

TEST(HandlerFailureTest, IsReportedAndTheEventLoopGoesOn) {
  WorkingDirectory dir;
  SpokenTexts speech;
  auto* frame = new MainFrame;
  frame->Show();
  wxWindow* add_button = frame->btn_action->GetParent()->GetChildren()[2];
  ASSERT_EQ(add_button->GetLabel(), "Add New");

  auto refused = std::make_unique<DialogUser>(wxID_OK, FieldValues{{"name", "DEFAULT"}});
  std::unique_ptr<DialogUser> accepted;
  std::vector<Row> rows_after;
  std::string button_after;
  int step = 0;
  int ticks = 0;

  // Drives the window from inside the running loop, one step per tick once
  // the previous step has shown its effect.
  wxTimer driver;
  driver.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    if (++ticks > 2000) step = 99;  // give up: close the window below
    switch (step) {
      case 0:
        if (!frame->IsShownOnScreen()) return;
        click(add_button);
        step = 1;
        return;
      case 1:
        if (refused->shown == 0) return;
        refused.reset();
        accepted = std::make_unique<DialogUser>(wxID_OK, FieldValues{{"name", "Cave"}, {"local_port", "7000"}});
        click(add_button);
        step = 2;
        return;
      case 2:
        if (frame->list->GetItemCount() == 0) return;
        rows_after = rows(*frame->list);
        button_after = frame->btn_action->GetLabel().utf8_string();
        step = 3;
        [[fallthrough]];
      default:
        driver.Stop();
        frame->Close();
    }
  });
  driver.Start(10);

  ::testing::internal::CaptureStderr();
  wxTheApp->OnRun();
  const std::string report = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(step, 3) << "the loop ended early or the window stopped working";
  const std::string heading = "Failure in a window handler: ProfileStoreError: ";
  const size_t at = report.find(heading);
  ASSERT_NE(at, std::string::npos) << report;
  const std::string reason = report.substr(at + heading.size(), report.find('\n', at) - at - heading.size());
  EXPECT_EQ(rows_after, (std::vector<Row>{{"Cave", "Stopped", "7000"}}));
  EXPECT_EQ(button_after, "Start Cave");
  EXPECT_EQ(speech.take(), (std::vector<std::string>{"Could not add the profile: " + reason + ".", "Cave is stopped",
                                                     "Profile Cave added."}));
}

}  // namespace
