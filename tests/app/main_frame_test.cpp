// The main window over a temporary working directory: what start-up shows,
// the layout, the drawing and re-selection of the list, a user's selection,
// and a failure inside a handler run by the real event loop.
#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/listctrl.h>
#include <wx/panel.h>
#include <wx/uiaction.h>

#include <optional>
#include <string>
#include <vector>

#include "frame_test_support.h"

namespace {

using namespace frame_test;

// Calls register_environments during static initialization, before any test runs; the bool exists
// only so the call can sit at namespace scope.
[[maybe_unused]] const bool registered = (register_environments(), true);

// The profile file the frame reads from the working directory; tests use this relative name, so it
// lands inside dir_.
const std::string kFile = "multi_config.ini";

// Members are built in declaration order, so the temporary directory exists before a test writes
// kFile, and TearDown destroys the frame before the members go away.
class FrameTest : public ::testing::Test {
 protected:
  // Destroy on a top-level window can defer the deletion; processing pending events lets it
  // complete while the working directory still exists, so no frame outlives its test.
  void TearDown() override {
    if (frame_ == nullptr) return;
    frame_->Destroy();
    wxTheApp->ProcessPendingEvents();
  }
  // Call only after writing kFile, since the constructor reads it. If the constructor throws,
  // frame_ keeps its old value because the assignment never happens.
  MainFrame& open() {
    frame_ = new MainFrame;
    return *frame_;
  }

  WorkingDirectory dir_;
  SpokenTexts speech_;
  MainFrame* frame_ = nullptr;
};

// One start-up case: file is nullopt when no file is written at all, and rows are the expected
// cells of every row in list order.
struct StartCase {
  std::string label;
  std::optional<std::string> file;
  std::vector<Row> rows;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.label; }

class StartUpTest : public FrameTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartUpTest, ShowsEveryProfileStoppedAndNothingElse) {
  const StartCase& c = GetParam();
  // A nullopt file leaves the directory without kFile, which is not the same as an empty file.
  if (c.file) write_file(kFile, *c.file);
  MainFrame& frame = open();
  EXPECT_EQ(frame.GetTitle(), "Quillmoor");
  EXPECT_EQ(rows(*frame.list), c.rows);
  EXPECT_TRUE(selected_rows(*frame.list).empty());
  EXPECT_EQ(frame.btn_action->GetLabel(), "Select a game from list");
  // The constructor builds the window without showing it.
  EXPECT_FALSE(frame.IsShown());
  EXPECT_TRUE(speech_.take().empty());
  // Start-up never writes: a missing file stays missing and an existing one keeps its exact bytes,
  // CR LF ends included.
  EXPECT_EQ(read_file(kFile), c.file);
}

// The Port cell shows a number as written, "?" for a missing local_port, nothing for an empty one
// and other text as is; CR LF lines parse like LF ones, and [DEFAULT] never becomes a row but
// gives A its port 9, while B's own 8 wins.
INSTANTIATE_TEST_SUITE_P(
    Files, StartUpTest,
    ::testing::Values(
        StartCase{"NoFile", std::nullopt, {}},
        StartCase{"EmptyFile", "", {}},
        StartCase{"RowsInFileOrderWithTheirPorts",
                  "[Zeta]\nlocal_port = 4000\n\n[alpha]\nremote_host = x\n\n[Empty]\nlocal_port =\n\n"
                  "[Odd port]\r\nlocal_port = not a port\r\n",
                  {{"Zeta", "Stopped", "4000"},
                   {"alpha", "Stopped", "?"},
                   {"Empty", "Stopped", ""},
                   {"Odd port", "Stopped", "not a port"}}},
        StartCase{"PortFromTheDefaults",
                  "[DEFAULT]\nlocal_port = 9\n\n[A]\nremote_host = a\n\n[B]\nlocal_port = 8\n",
                  {{"A", "Stopped", "9"}, {"B", "Stopped", "8"}}}),
    [](const auto& info) { return info.param.label; });

TEST_F(FrameTest, AFileThatCannotBeParsedFailsTheConstruction) {
  write_file(kFile, "[A]\nlocal_port = 1\nno delimiter here\n");
  // Counted before construction, so the check below shows that a failed construction leaves no
  // top-level window behind.
  const size_t windows_before = wxTopLevelWindows.GetCount();
  try {
    open();
    ADD_FAILURE() << "no failure";
  } catch (const ProfileFileError& failure) {
    const std::string text = failure.what();
    EXPECT_NE(text.find(kFile), std::string::npos) << text;
    // The bad line is the file's third, so the message is expected to carry that line number along
    // with the file name.
    EXPECT_NE(text.find('3'), std::string::npos) << text;
  }
  // The constructor threw, so no frame exists; keeping frame_ null stops TearDown from destroying
  // one.
  frame_ = nullptr;
  EXPECT_EQ(wxTopLevelWindows.GetCount(), windows_before);
  EXPECT_EQ(read_file(kFile), "[A]\nlocal_port = 1\nno delimiter here\n");
}

// Positions of the controls on the panel, after the sizers laid them out.
TEST_F(FrameTest, LayoutFollowsTheSizerTable) {
  MainFrame& frame = open();
  frame.Show();
  // Sizes are final only once the window is on screen, so the checks wait for that before laying
  // out again.
  ASSERT_TRUE(pump_until([&] { return frame.IsShownOnScreen(); }));
  frame.Layout();
  EXPECT_EQ(frame.GetSize(), wxSize(500, 550));

  // The frame has exactly one child, a panel that fills its client area and holds every control.
  auto* panel = dynamic_cast<wxPanel*>(frame.GetChildren().GetFirst()->GetData());
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(frame.GetChildren().GetCount(), 1u);
  EXPECT_EQ(panel->GetSize(), frame.GetClientSize());

  // Creation order is the Tab order.
  std::vector<wxWindow*> controls(panel->GetChildren().begin(), panel->GetChildren().end());
  ASSERT_EQ(controls.size(), 5u);
  EXPECT_EQ(controls[0], frame.list);
  EXPECT_EQ(controls[1], frame.btn_action);
  const std::vector<wxString> labels = {"Add New", "Edit Selected", "Delete"};
  for (size_t i = 0; i < labels.size(); ++i) EXPECT_EQ(controls[i + 2]->GetLabel(), labels[i]);

  EXPECT_TRUE(frame.list->HasFlag(wxLC_REPORT));
  EXPECT_TRUE(frame.list->HasFlag(wxLC_SINGLE_SEL));
  EXPECT_EQ(frame.list->GetBorder(), wxBORDER_SUNKEN);
  // Expected heading text and pixel width of each of the three columns.
  const std::vector<std::pair<wxString, int>> columns = {{"Profile", 180}, {"Status", 120}, {"Port", 80}};
  ASSERT_EQ(frame.list->GetColumnCount(), 3);
  for (int col = 0; col < 3; ++col) {
    wxListItem heading;
    heading.SetMask(wxLIST_MASK_TEXT | wxLIST_MASK_WIDTH);
    ASSERT_TRUE(frame.list->GetColumn(col, heading));
    EXPECT_EQ(heading.GetText(), columns[col].first);
    EXPECT_EQ(frame.list->GetColumnWidth(col), columns[col].second);
  }

  const wxSize area = panel->GetClientSize();
  const wxRect list = frame.list->GetRect();
  const wxRect action = frame.btn_action->GetRect();
  // The list sits 10 pixels in from the top left and spans the width less a 10-pixel margin on
  // each side.
  EXPECT_EQ(list.GetPosition(), wxPoint(10, 10));
  EXPECT_EQ(list.GetWidth(), area.GetWidth() - 20);
  EXPECT_EQ(action.GetLeft(), 10);
  EXPECT_EQ(action.GetWidth(), area.GetWidth() - 20);
  // GetBottom is the last pixel inside the rectangle, so bottom plus 1 is the first row below it;
  // for a list ending at 300 the action button must start at 311.
  EXPECT_EQ(action.GetTop(), list.GetBottom() + 1 + 10);
  int left = 10;
  for (size_t i = 2; i < 5; ++i) {
    const wxRect button = controls[i]->GetRect();
    // The three buttons share one row 5 pixels below the action button and 5 pixels above the
    // panel's bottom edge.
    EXPECT_EQ(button.GetTop(), action.GetBottom() + 1 + 5) << labels[i - 2];
    EXPECT_NEAR(button.GetLeft(), left, 1) << labels[i - 2];
    // The width left after two 10-pixel margins and two 10-pixel gaps, split in three: a 480-pixel
    // area gives (480 - 40) / 3 = 146; the tolerance of 1 allows for a split that does not divide
    // evenly.
    EXPECT_NEAR(button.GetWidth(), (area.GetWidth() - 20 - 20) / 3, 1) << labels[i - 2];
    EXPECT_EQ(button.GetBottom() + 1 + 5, area.GetHeight()) << labels[i - 2];
    // The next button is expected 10 pixels after this one's last pixel.
    left = button.GetRight() + 1 + 10;
  }
  EXPECT_NEAR(controls[4]->GetRect().GetRight() + 1, area.GetWidth() - 10, 1);
}

struct SelectCase {
  std::string label;
  std::string before;  // a name selected by an earlier drawing; empty: none
  std::string name;    // refresh_list's argument
  std::vector<long> selected;
  std::string button;
  std::vector<std::string> spoken;
};

void PrintTo(const SelectCase& c, std::ostream* os) { *os << c.label; }

class RefreshListTest : public FrameTest, public ::testing::WithParamInterface<SelectCase> {};

// The file holds "Home" and "home", which differ only in case, so the cases can show that matching
// is exact.
TEST_P(RefreshListTest, SelectsTheFirstExactMatchAndRunsTheHandlerOnce) {
  const SelectCase& c = GetParam();
  write_file(kFile, "[Home]\nlocal_port = 1\n\n[home]\nlocal_port = 2\n\n[Cave & Co.]\nlocal_port = 3\n");
  MainFrame& frame = open();
  // Makes the earlier selection whose label later cases inspect.
  if (!c.before.empty()) frame.refresh_list(c.before);
  // Drops the announcements of that earlier refresh so only the second call's are compared.
  speech_.take();

  frame.refresh_list(c.name);

  EXPECT_EQ(selected_rows(*frame.list), c.selected);
  EXPECT_EQ(frame.btn_action->GetLabelText().utf8_string(), c.button);
  EXPECT_EQ(speech_.take(), c.spoken);
  EXPECT_EQ(rows(*frame.list).size(), 3u);
}

// An empty or unknown name clears the selection without speaking and keeps the label of the last
// selection; a name differing in case or by a trailing blank matches nothing.
INSTANTIATE_TEST_SUITE_P(
    Names, RefreshListTest,
    ::testing::Values(SelectCase{"NoName", "", "", {}, "Select a game from list", {}},
                      SelectCase{"NoNameKeepsTheLastLabel", "home", "", {}, "Start home", {}},
                      SelectCase{"ExactName", "", "Home", {0}, "Start Home", {"Home is stopped"}},
                      SelectCase{"OtherCase", "", "home", {1}, "Start home", {"home is stopped"}},
                      SelectCase{"Punctuation", "", "Cave & Co.", {2}, "Start Cave & Co.", {"Cave & Co. is stopped"}},
                      SelectCase{"SelectionMoves", "Home", "home", {1}, "Start home", {"home is stopped"}},
                      SelectCase{"CaseDiffers", "", "HOME", {}, "Select a game from list", {}},
                      SelectCase{"TrailingBlank", "", "Home ", {}, "Select a game from list", {}},
                      SelectCase{"UnknownName", "Home", "Nope", {}, "Start Home", {}}),
    [](const auto& info) { return info.param.label; });

// Moves the pointer to the middle of `rect` (in `window`'s client area) and clicks.
void click(wxWindow* window, const wxRect& rect) {
  // The pointer is moved first and events are yielded so the window sees it over the row before
  // the click arrives.
  wxUIActionSimulator sim;
  sim.MouseMove(window->ClientToScreen(rect.GetPosition() + wxPoint(rect.GetWidth() / 2, rect.GetHeight() / 2)));
  wxTheApp->Yield(true);
  sim.MouseClick();
}

// The click goes through the real event loop, so the announcement is collected by pumping until
// speech arrives.
TEST_F(FrameTest, AUserSelectionSetsTheLabelAndSpeaks) {
  write_file(kFile, "[Home]\nlocal_port = 1\n\n[Cave & Co.]\nlocal_port = 3\n");
  MainFrame& frame = open();
  frame.Show();
  ASSERT_TRUE(pump_until([&] { return frame.IsShownOnScreen(); }));
  wxRect row;
  ASSERT_TRUE(frame.list->GetItemRect(1, row));
  click(frame.list, row);

  std::vector<std::string> heard;
  ASSERT_TRUE(pump_until([&] {
    for (auto& text : speech_.take()) heard.push_back(text);
    return !heard.empty();
  }));
  EXPECT_EQ(heard, std::vector<std::string>{"Cave & Co. is stopped"});
  EXPECT_EQ(selected_rows(*frame.list), std::vector<long>{1});
  EXPECT_EQ(frame.btn_action->GetLabelText(), "Start Cave & Co.");
}

}  // namespace
