// The main window driven with real pointer and key events on the private X
// server: a profile whose name is longer than some list controls hand back,
// started, stopped, edited and deleted; and the keyboard going on from the
// row the window selected again.
#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/uiaction.h>

#include <algorithm>
#include <string>
#include <vector>

#include "frame_test_support.h"

namespace {

using namespace frame_test;

[[maybe_unused]] const bool registered = (register_environments(), true);

}  // namespace

// Under ThreadSanitizer: the toolkit's font library, and the pool threads its
// base libraries start for a shown window and for pointer input, synchronise
// in ways these uninstrumented libraries do not show.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libfontconfig.so.1\nrace:libglib-2.0.so.0\nrace:libgio-2.0.so.0\n";
}

namespace {

const std::string kFile = "multi_config.ini";

std::string profile(const std::string& name, int port) {
  return "[" + name + "]\r\nlocal_port = " + std::to_string(port) + "\r\n\r\n";
}

wxWindow* button_labelled(MainFrame& frame, const wxString& label) {
  for (wxWindow* child : frame.btn_action->GetParent()->GetChildren()) {
    if (child->GetLabel() == label) return child;
  }
  ADD_FAILURE() << "no button " << label;
  return frame.btn_action;
}

void click_at(wxWindow* window, const wxPoint& client_point) {
  wxUIActionSimulator sim;
  sim.MouseMove(window->ClientToScreen(client_point));
  wxTheApp->Yield(true);
  sim.MouseClick();
}

void click(wxWindow* window) {
  click_at(window, wxPoint(window->GetClientSize().x / 2, window->GetClientSize().y / 2));
}

void click_row(wxListCtrl& list, long row) {
  wxRect rect;
  ASSERT_TRUE(list.GetItemRect(row, rect));
  click_at(&list, rect.GetPosition() + wxPoint(rect.GetWidth() / 2, rect.GetHeight() / 2));
}

class WindowInputTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (frame_ == nullptr) return;
    for (const std::string& name : frame_->config.sections()) frame_->manager.stop(name);
    frame_->Destroy();
    wxTheApp->ProcessPendingEvents();
  }

  MainFrame& open_shown() {
    frame_ = new MainFrame;
    frame_->Show();
    EXPECT_TRUE(pump_until([&] { return frame_->IsShownOnScreen(); }));
    return *frame_;
  }

  std::vector<std::string> hear(size_t count) { return frame_test::hear(speech_, count); }

  WorkingDirectory dir_;
  SpokenTexts speech_;
  MainFrame* frame_ = nullptr;
};

// Some list controls give a row's text back through a fixed buffer; this
// leaves each row showing only the first 511 characters of its name, as such
// a control would answer, so that a name read back from the list is a wrong one.
void cut_row_texts(wxListCtrl& list) {
  for (long row = 0; row < list.GetItemCount(); ++row) list.SetItemText(row, list.GetItemText(row).Left(511));
}

TEST_F(WindowInputTest, ALongNameIsStartedStoppedEditedAndDeleted) {
  const std::string name = "Long " + std::string(595, 'n');
  const int port = free_port();
  ASSERT_NE(port, 0);
  write_file(kFile, profile("Short", 1) + profile(name, port));
  MainFrame& frame = open_shown();
  cut_row_texts(*frame.list);

  click_row(*frame.list, 1);
  EXPECT_EQ(hear(1), std::vector<std::string>{name + " is stopped"});
  EXPECT_EQ(frame.btn_action->GetLabelText().utf8_string(), "Start " + name);

  click(frame.btn_action);
  std::vector<std::string> heard = hear(2);
  std::sort(heard.begin(), heard.end());
  EXPECT_EQ(heard, (std::vector<std::string>{name + " bridge started.", name + " is running"}));
  EXPECT_TRUE(frame.manager.is_running(name));
  EXPECT_EQ(rows(*frame.list)[1][1], "RUNNING");
  cut_row_texts(*frame.list);

  click(frame.btn_action);
  EXPECT_EQ(hear(2), (std::vector<std::string>{name + " bridge stopped.", name + " is stopped"}));
  EXPECT_FALSE(frame.manager.is_running(name));
  cut_row_texts(*frame.list);

  {
    DialogUser user(wxID_OK, {{"local_port", "4100"}});
    click(button_labelled(frame, "Edit Selected"));
    ASSERT_TRUE(pump_until([&] { return user.shown == 1; }));
    EXPECT_EQ(user.title.utf8_string(), "Edit " + name);
    ASSERT_FALSE(user.shown_values.empty());
    EXPECT_EQ(user.shown_values[0], (std::pair<std::string, std::string>{"name", name}));
    EXPECT_EQ(hear(2), (std::vector<std::string>{name + " is stopped", "Profile " + name + " updated."}));
  }
  EXPECT_EQ(frame.config.get(name, "local_port", "?"), "4100");
  EXPECT_EQ(frame.config.sections(), (std::vector<std::string>{"Short", name}));
  EXPECT_EQ(selected_rows(*frame.list), std::vector<long>{1});
  cut_row_texts(*frame.list);

  click(button_labelled(frame, "Delete"));
  EXPECT_EQ(hear(1), std::vector<std::string>{"Profile " + name + " deleted."});
  EXPECT_EQ(frame.config.sections(), std::vector<std::string>{"Short"});
  EXPECT_EQ(read_file(kFile), profile("Short", 1));
  EXPECT_EQ(rows(*frame.list), (std::vector<Row>{{"Short", "Stopped", "1"}}));
}

enum class Command { start, stop, add, edit };

struct FocusCase {
  std::string label;
  long clicked;  // the row the user selects first
  Command command;
  size_t spoken;    // how many texts the command speaks
  long reselected;  // the row the command selects again
  int key;
  long moved_to;  // the row selected after the key
};

void PrintTo(const FocusCase& c, std::ostream* os) { *os << c.label; }

class FocusTest : public WindowInputTest, public ::testing::WithParamInterface<FocusCase> {};

// The command redraws the list; an arrow key pressed in the list afterwards
// goes on from the row the command selected again.
TEST_P(FocusTest, ArrowKeysGoOnFromTheRowSelectedAgain) {
  const FocusCase& c = GetParam();
  const std::vector<std::string> names = {"P1", "P2", "P3", "P4", "P5"};
  std::string file;
  for (const std::string& name : names) {
    const int port = free_port();
    ASSERT_NE(port, 0);
    file += profile(name, port);
  }
  write_file(kFile, file);
  MainFrame& frame = open_shown();
  click_row(*frame.list, c.clicked);
  ASSERT_EQ(hear(1), std::vector<std::string>{names[c.clicked] + " is stopped"});

  wxCommandEvent press(wxEVT_BUTTON);
  switch (c.command) {
    case Command::stop:
      frame.on_action(press);
      [[fallthrough]];
    case Command::start:
      frame.on_action(press);
      break;
    case Command::add: {
      DialogUser user(wxID_OK, {{"name", "P6"}, {"local_port", "6"}});
      frame.on_add(press);
      break;
    }
    case Command::edit: {
      DialogUser user(wxID_OK);
      frame.on_edit(press);
      break;
    }
  }
  ASSERT_EQ(hear(c.spoken).size(), c.spoken);
  ASSERT_EQ(selected_rows(*frame.list), std::vector<long>{c.reselected});
  EXPECT_EQ(frame.list->GetFocusedItem(), c.reselected);
  const std::vector<Row> before = rows(*frame.list);
  frame.list->SetFocus();
  ASSERT_TRUE(pump_until([&] { return frame.list->HasFocus(); }));

  wxUIActionSimulator sim;
  sim.Char(c.key);
  ASSERT_TRUE(pump_until([&] { return selected_rows(*frame.list) != std::vector<long>{c.reselected}; }));
  EXPECT_EQ(selected_rows(*frame.list), std::vector<long>{c.moved_to});
  EXPECT_EQ(hear(1), std::vector<std::string>{before[c.moved_to][0] + " is " +
                                              (before[c.moved_to][1] == "RUNNING" ? "running" : "stopped")});
}

INSTANTIATE_TEST_SUITE_P(
    Commands, FocusTest,
    ::testing::Values(FocusCase{"StartThenDown", 2, Command::start, 2, 2, WXK_DOWN, 3},
                      FocusCase{"StopThenDown", 2, Command::stop, 4, 2, WXK_DOWN, 3},
                      FocusCase{"StartThenUp", 2, Command::start, 2, 2, WXK_UP, 1},
                      FocusCase{"AddThenUp", 0, Command::add, 2, 5, WXK_UP, 4},
                      FocusCase{"EditThenDown", 1, Command::edit, 2, 1, WXK_DOWN, 2}),
    [](const auto& info) { return info.param.label; });

}  // namespace
