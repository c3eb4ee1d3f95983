// The profile dialog on a private X server: its rows, layout and prefill, and
// modal runs driven by real mouse and keyboard events (wxUIActionSimulator),
// ended by "Save Profile", by Escape and by the close box.
#include "app/profile_dialog.h"

#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/toplevel.h>
#include <wx/button.h>
#include <wx/init.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>
#include <wx/utils.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "x_window.h"
#include "xvfb_environment.h"

namespace {

class WxEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The application object has to exist before wxEntryStart, which initialises the toolkit
    // without running a main loop; argc and argv are static so the arguments outlive SetUp.
    wxApp::SetInstance(new wxApp);
    static char arg0[] = "profile_dialog_test";
    static char* argv[] = {arg0, nullptr};
    int argc = 1;
    // An ASSERT here returns from SetUp at once, so a toolkit that fails to start also skips
    // CallOnInit.
    ASSERT_TRUE(wxEntryStart(argc, argv));
    ASSERT_TRUE(wxTheApp->CallOnInit());
  }
  void TearDown() override { wxEntryCleanup(); }
};

// Google Test sets global environments up in the order they are registered and tears them down in
// reverse, so the X server is running before wx starts and still running when wx is cleaned up.
[[maybe_unused]] auto* const xvfb = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);
[[maybe_unused]] auto* const wx = ::testing::AddGlobalTestEnvironment(new WxEnvironment);

struct Row {
  const char* label;
  const char* key;
};

// The order here is the order the tests expect the dialog's label and field pairs in; the key is
// the one used in FieldValues and get_values.
constexpr Row kRows[] = {
    {"Profile Name", "name"},       {"Local Port", "local_port"}, {"Game Host", "remote_host"},
    {"Game Port", "remote_port"},   {"Proxy IP", "p_host"},       {"Proxy Port", "p_port"},
    {"Proxy User", "p_user"},       {"Proxy Pass", "p_pass"},     {"Keep-Alive (Seconds)", "ka_sec"},
};
// Must equal the number of entries in kRows, because loops index kRows and the dialog's parts with
// it.
constexpr int kRowCount = 9;

// Every key gets an empty text except the last, ka_sec, which gets "30", so this relies on ka_sec
// staying last in kRows.
FieldValues fresh_values() {
  FieldValues values;
  for (const Row& row : kRows) values.emplace_back(row.key, "");
  values.back().second = "30";
  return values;
}

// Takes a copy and replaces the text of every entry whose key matches; an unknown key leaves the
// copy unchanged, so with(fresh_values(), "name", "Arena") changes only the first entry.
FieldValues with(FieldValues values, const std::string& key, const std::string& text) {
  for (auto& [k, v] : values) {
    if (k == key) v = text;
  }
  return values;
}

// Pumps the event loop until `done` holds; false when it never does.
bool pump_until(const std::function<bool()>& done) {
  // Up to 1000 rounds of a yield plus a 5 ms sleep, so at least about five seconds, then one last
  // check so a condition met during the final sleep still counts.
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    // Passing true makes Yield return quietly when a yield is already running, as it can be inside
    // the modal loop, instead of nesting.
    wxTheApp->Yield(true);
    wxMilliSleep(5);
  }
  return done();
}

// Whether GTK shows the entry's text; asked of the toolkit's own widget, which
// the process has loaded already.
bool shows_text(wxTextCtrl* ctrl) {
  using Visibility = int (*)(void*);
  // Looked up at run time with RTLD_DEFAULT so the test needs no link-time dependency on GTK.
  auto visibility = reinterpret_cast<Visibility>(dlsym(RTLD_DEFAULT, "gtk_entry_get_visibility"));
  if (visibility == nullptr) {
    ADD_FAILURE() << "gtk_entry_get_visibility not found";
    // Returning true makes the p_pass row fail too, alongside the failure already recorded.
    return true;
  }
  return visibility(ctrl->GetHandle()) != 0;
}

// Returns the X id of the window's GDK window, or 0 when either symbol cannot be found; run_modal
// waits for a nonzero id before sending input.
unsigned long x_window_of(wxWindow* window) {
  using GetWindow = void* (*)(void*);
  using GetXid = unsigned long (*)(void*);
  auto get_window = reinterpret_cast<GetWindow>(dlsym(RTLD_DEFAULT, "gtk_widget_get_window"));
  auto get_xid = reinterpret_cast<GetXid>(dlsym(RTLD_DEFAULT, "gdk_x11_window_get_xid"));
  if (get_window == nullptr || get_xid == nullptr) return 0;
  return get_xid(get_window(window->GetHandle()));
}

struct Parts {
  std::vector<wxStaticText*> labels;
  std::vector<wxTextCtrl*> fields;
  wxButton* button = nullptr;
  // Every child in GetChildren order, which is the order in which the dialog created them.
  std::vector<wxWindow*> in_order;
};

// The dialog's children, checked to alternate label and field and end with the button.
Parts parts_of(wxDialog& dialog) {
  Parts parts;
  for (wxWindow* child : dialog.GetChildren()) parts.in_order.push_back(child);
  // Nine label and field pairs plus the button give 19 children.
  EXPECT_EQ(parts.in_order.size(), 2u * kRowCount + 1);
  for (std::size_t i = 0; i < parts.in_order.size(); ++i) {
    wxWindow* child = parts.in_order[i];
    // With 19 children, index 18 is the button, even indices 0 to 16 are labels and odd indices 1
    // to 17 are fields; a wrong count still classifies each child, so the other checks keep
    // running.
    if (i + 1 == parts.in_order.size()) {
      parts.button = dynamic_cast<wxButton*>(child);
      EXPECT_NE(parts.button, nullptr) << "last child";
    } else if (i % 2 == 0) {
      auto* label = dynamic_cast<wxStaticText*>(child);
      EXPECT_NE(label, nullptr) << "child " << i;
      parts.labels.push_back(label);
    } else {
      auto* field = dynamic_cast<wxTextCtrl*>(child);
      EXPECT_NE(field, nullptr) << "child " << i;
      parts.fields.push_back(field);
    }
  }
  return parts;
}

// Distinct from wxID_OK and wxID_CANCEL, so a forced end can be told apart from a real one.
constexpr int kStillOpen = 4242;

// Runs `dialog` modally. `script` runs inside the modal loop once the dialog
// is on screen and drives it with real input. A dialog that is still open
// when the script's events have been handled ends with kStillOpen, so a fault
// fails a check instead of hanging the test.
int run_modal(ProfileDialog& dialog, const std::function<void(ProfileDialog&)>& script) {
  // CallAfter queues the lambda, so it runs only once ShowModal's loop dispatches events; the
  // references stay valid because ShowModal does not return until the dialog has ended.
  wxTheApp->CallAfter([&dialog, &script] {
    EXPECT_TRUE(pump_until([&] { return dialog.IsShownOnScreen() && x_window_of(&dialog) != 0; }));
    script(dialog);
    // Gives the events the script sent time to end the dialog before it is ended by force.
    pump_until([&] { return !dialog.IsModal(); });
    if (dialog.IsModal()) dialog.EndModal(kStillOpen);
  });
  return dialog.ShowModal();
}

// For a screen rect at (100, 200) of size 80 by 30 this gives (140, 215).
wxPoint centre_of(wxWindow* window) {
  const wxRect rect = window->GetScreenRect();
  return {rect.x + rect.width / 2, rect.y + rect.height / 2};
}

void click(wxWindow* window) {
  wxUIActionSimulator sim;
  sim.MouseMove(centre_of(window));
  // Letting the move be handled first means the button press lands where the pointer now is.
  wxTheApp->Yield(true);
  sim.MouseClick();
}

// Clicks into the field, then types `text` at its end.
void type_into(wxTextCtrl* field, const std::string& text) {
  click(field);
  // Simulated text goes to whichever window has focus, so typing waits until the click has moved
  // focus into this field.
  ASSERT_TRUE(pump_until([&] { return wxWindow::FindFocus() == field; }));
  // Appending after any prefill: "Lobby" followed by typed " 2" gives "Lobby 2".
  field->SetInsertionPointEnd();
  const wxString before = field->GetValue();
  wxUIActionSimulator sim;
  sim.Text(text.c_str());
  ASSERT_TRUE(pump_until([&] { return field->GetValue() == before + wxString::FromUTF8(text); }))
      << "typed " << text << ", field holds " << field->GetValue().utf8_string();
}

void press(int key) {
  wxUIActionSimulator sim;
  sim.Char(key);
}

class ProfileDialogTest : public ::testing::Test {
 protected:
  // Dialogs are top-level windows: destroyed at the end of each test.
  ProfileDialog* make(const wxString& title, const FieldValues& data = {}) {
    auto* dialog = new ProfileDialog(nullptr, title, data);
    made_.push_back(dialog);
    return dialog;
  }
  void TearDown() override {
    // Destroy only schedules deletion; pumping until wxTopLevelWindows is empty stops one test's
    // dialogs from lingering into the next.
    for (ProfileDialog* dialog : made_) dialog->Destroy();
    pump_until([] { return wxTopLevelWindows.empty(); });
  }

 private:
  std::vector<ProfileDialog*> made_;
};

TEST_F(ProfileDialogTest, BuildsLabelledRowsThenSaveButtonInCreationOrder) {
  ProfileDialog* dialog = make("Edit Lobby (EU) #2");
  EXPECT_EQ(dialog->GetTitle(), "Edit Lobby (EU) #2");
  EXPECT_EQ(dialog->GetSize(), wxSize(400, 550));

  Parts parts = parts_of(*dialog);
  ASSERT_EQ(parts.labels.size(), static_cast<std::size_t>(kRowCount));
  ASSERT_EQ(parts.fields.size(), static_cast<std::size_t>(kRowCount));
  for (int i = 0; i < kRowCount; ++i) {
    SCOPED_TRACE(kRows[i].key);
    EXPECT_EQ(parts.labels[i]->GetLabel(), kRows[i].label);
    EXPECT_FALSE(parts.fields[i]->IsMultiLine());
    // Of the nine fields, only the p_pass one is expected to hide its text.
    EXPECT_EQ(shows_text(parts.fields[i]), std::string(kRows[i].key) != "p_pass");
  }
  ASSERT_NE(parts.button, nullptr);
  EXPECT_EQ(parts.button->GetId(), wxID_OK);
  EXPECT_EQ(parts.button->GetLabel(), "Save Profile");
  EXPECT_EQ(dialog->GetDefaultItem(), nullptr);
}

// On screen: a 15-pixel margin round a grid of labels and stretched fields,
// rows 10 apart at their natural height, the button centred 10 above the bottom.
TEST_F(ProfileDialogTest, LaysOutGridOverCentredButton) {
  ProfileDialog* dialog = make("Add New Profile");
  // The flexible grid is expected as the first item of the dialog's top sizer; the cast yields
  // null if it is anything else.
  auto* grid = dynamic_cast<wxFlexGridSizer*>(dialog->GetSizer()->GetItem(std::size_t{0})->GetSizer());
  ASSERT_NE(grid, nullptr);
  EXPECT_EQ(grid->GetRows(), kRowCount);
  EXPECT_EQ(grid->GetCols(), 2);
  EXPECT_TRUE(grid->IsColGrowable(1));
  EXPECT_FALSE(grid->IsColGrowable(0));
  for (int row = 0; row < kRowCount; ++row) EXPECT_FALSE(grid->IsRowGrowable(row));

  const int result = run_modal(*dialog, [](ProfileDialog& shown) {
    Parts parts = parts_of(shown);
    const wxSize client = shown.GetClientSize();
    // Column 0 is as wide as its widest label, so each field's x is the margin, that width and a
    // 10-pixel gap.
    const int label_width = parts.labels[8]->GetSize().x;  // the widest label
    int row_top = 15;
    for (int i = 0; i < kRowCount; ++i) {
      SCOPED_TRACE(kRows[i].key);
      const wxRect label = parts.labels[i]->GetRect();
      const wxRect field = parts.fields[i]->GetRect();
      // The row is as tall as the taller of its two windows; the field must sit at the row's top
      // and the label be centred, so a 34-pixel field with a 17-pixel label puts the label 8
      // pixels down, by integer division.
      const int row_height = std::max(label.height, field.height);
      EXPECT_EQ(label.x, 15);
      EXPECT_EQ(field.x, 15 + label_width + 10);
      // GetRight is x + width - 1, hence the extra 1 after the 15-pixel margin; GetBottom below
      // works the same way.
      EXPECT_EQ(field.GetRight(), client.x - 15 - 1);
      EXPECT_EQ(field.y, row_top);
      EXPECT_EQ(label.y, row_top + (row_height - label.height) / 2);
      row_top += row_height + 10;
    }
    const wxRect button = parts.button->GetRect();
    EXPECT_EQ(button.GetBottom(), client.y - 10 - 1);
    EXPECT_NEAR(button.x + button.width / 2.0, client.x / 2.0, 1.0);
    // After the loop row_top lies one gap below the last row, so this checks that the spare height
    // collects between the grid and the button.
    EXPECT_LT(row_top, button.y) << "spare height stays below the last row";
    // Ending with wxID_OK lets run_modal return the expected code rather than kStillOpen.
    shown.EndModal(wxID_OK);
  });
  EXPECT_EQ(result, wxID_OK);
}

struct PrefillCase {
  const char* name;
  FieldValues data;
  FieldValues shown;  // field texts, and the result of get_values, in field order
};

// Google Test finds this PrintTo by argument lookup and prints the case name instead of a byte
// dump of the struct.
void PrintTo(const PrefillCase& c, std::ostream* out) { *out << c.name; }

class ProfileDialogPrefillTest : public ProfileDialogTest,
                                 public ::testing::WithParamInterface<PrefillCase> {};

TEST_P(ProfileDialogPrefillTest, ShowsAndReturnsPrefillInFieldOrder) {
  const PrefillCase& c = GetParam();
  ProfileDialog* dialog = make("Edit", c.data);
  Parts parts = parts_of(*dialog);
  ASSERT_EQ(parts.fields.size(), c.shown.size());
  for (std::size_t i = 0; i < c.shown.size(); ++i) {
    EXPECT_EQ(parts.fields[i]->GetValue().utf8_string(), c.shown[i].second) << c.shown[i].first;
  }
  EXPECT_EQ(dialog->get_values(), c.shown);
  // A second call must give the same result, so get_values leaves the fields as they were.
  EXPECT_EQ(dialog->get_values(), c.shown) << "reading the values changes nothing";
}

// The cases cover no data, an explicit empty ka_sec overriding the "30" default, exact key
// matching that drops "note" and "Name", texts kept without trimming or checking, and a repeated
// key where the last entry wins.
INSTANTIATE_TEST_SUITE_P(
    Prefill, ProfileDialogPrefillTest,
    ::testing::Values(
        PrefillCase{"NoData", {}, fresh_values()},
        PrefillCase{"EmptyKeepAliveStaysEmpty", {{"ka_sec", ""}}, with(fresh_values(), "ka_sec", "")},
        PrefillCase{"NoNameReversedOrderUnknownKeys",
                    {{"ka_sec", "5"},
                     {"p_pass", "s3cret"},
                     {"p_user", "bob"},
                     {"p_port", "1080"},
                     {"note", "ignored"},
                     {"p_host", "10.0.0.2"},
                     {"remote_port", "4000"},
                     {"remote_host", "game.example"},
                     {"Name", "case differs"},
                     {"local_port", "7000"}},
                    {{"name", ""},
                     {"local_port", "7000"},
                     {"remote_host", "game.example"},
                     {"remote_port", "4000"},
                     {"p_host", "10.0.0.2"},
                     {"p_port", "1080"},
                     {"p_user", "bob"},
                     {"p_pass", "s3cret"},
                     {"ka_sec", "5"}}},
        PrefillCase{"TextsComeBackUnchanged",
                    {{"name", "  Café 北京 ✓ "},
                     {"local_port", "80a"},
                     {"remote_port", " 4000 "},
                     {"p_pass", " pass word=%;"},
                     {"ka_sec", "-1"}},
                    {{"name", "  Café 北京 ✓ "},
                     {"local_port", "80a"},
                     {"remote_host", ""},
                     {"remote_port", " 4000 "},
                     {"p_host", ""},
                     {"p_port", ""},
                     {"p_user", ""},
                     {"p_pass", " pass word=%;"},
                     {"ka_sec", "-1"}}},
        PrefillCase{"RepeatedKeyTakesLastEntry",
                    {{"name", "stored key"}, {"local_port", "1"}, {"name", "Lobby"}},
                    with(with(fresh_values(), "name", "Lobby"), "local_port", "1")}),
    [](const ::testing::TestParamInfo<PrefillCase>& info) { return std::string(info.param.name); });

// A modal run from the user's side: what they do, how the run ends, what the
// dialog then returns.
struct ModalCase {
  const char* name;
  // Runs inside the modal loop once the dialog is on screen.
  std::function<void(ProfileDialog&)> script;
  // What ShowModal is expected to return.
  int result;
  FieldValues values;
};

void PrintTo(const ModalCase& c, std::ostream* out) { *out << c.name; }

class ProfileDialogModalTest : public ProfileDialogTest,
                               public ::testing::WithParamInterface<ModalCase> {};

TEST_P(ProfileDialogModalTest, EndsAsTheUserChose) {
  const ModalCase& c = GetParam();
  // Every modal case starts from this prefill, so "Lobby" and "bob" appear in the values each case
  // expects.
  ProfileDialog* dialog = make("Edit Lobby", {{"name", "Lobby"}, {"p_user", "bob"}});
  const int result = run_modal(*dialog, c.script);
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(dialog->get_values(), c.values) << "the fields keep what was typed";
}

// Indices 0, 1, 3 and 7 are the name, local_port, remote_port and p_pass fields; each text is
// added after what the field already holds.
void type_profile(ProfileDialog& dialog) {
  Parts parts = parts_of(dialog);
  type_into(parts.fields[0], " 2");
  type_into(parts.fields[1], "7000");
  type_into(parts.fields[3], " x1 ");
  type_into(parts.fields[7], "pa ss");
}

// The values type_profile leaves: "Lobby" plus " 2" becomes "Lobby 2", p_user keeps "bob", and
// ka_sec keeps its shown "30".
FieldValues typed_profile() {
  FieldValues values = with(with(fresh_values(), "name", "Lobby 2"), "p_user", "bob");
  values = with(values, "local_port", "7000");
  values = with(values, "remote_port", " x1 ");
  return with(values, "p_pass", "pa ss");
}

// Escape and the close box both end with wxID_CANCEL, yet get_values still returns the typed
// texts.
INSTANTIATE_TEST_SUITE_P(
    Modal, ProfileDialogModalTest,
    ::testing::Values(
        ModalCase{"SaveClickedAtOnce",
                  [](ProfileDialog& d) { click(parts_of(d).button); }, wxID_OK,
                  with(with(fresh_values(), "name", "Lobby"), "p_user", "bob")},
        ModalCase{"TypedThenSaveClicked",
                  [](ProfileDialog& d) {
                    type_profile(d);
                    click(parts_of(d).button);
                  },
                  wxID_OK, typed_profile()},
        ModalCase{"TypedThenEscape",
                  [](ProfileDialog& d) {
                    type_profile(d);
                    press(WXK_ESCAPE);
                  },
                  wxID_CANCEL, typed_profile()},
        ModalCase{"TypedThenCloseBox",
                  [](ProfileDialog& d) {
                    type_profile(d);
                    EXPECT_TRUE(send_delete_window(getenv("DISPLAY"), x_window_of(&d)));
                  },
                  wxID_CANCEL, typed_profile()}),
    [](const ::testing::TestParamInfo<ModalCase>& info) { return std::string(info.param.name); });

// Keyboard only: focus starts in "Profile Name", Tab walks the rows in order
// and reaches the button last, and Space on it saves.
TEST_F(ProfileDialogTest, TabWalksRowsToSaveButton) {
  ProfileDialog* dialog = make("Add New Profile");
  const int result = run_modal(*dialog, [](ProfileDialog& shown) {
    Parts parts = parts_of(shown);
    std::vector<wxWindow*> stops(parts.fields.begin(), parts.fields.end());
    stops.push_back(parts.button);
    // What a window manager does for a new dialog.
    ASSERT_TRUE(focus_window(getenv("DISPLAY"), x_window_of(&shown)));
    // The first stop is the Profile Name field.
    ASSERT_TRUE(pump_until([&] { return wxWindow::FindFocus() == stops[0]; }));
    wxUIActionSimulator sim;
    // Typed into the empty name field, so its text becomes "Arena".
    sim.Text("Arena");
    // Ten stops: nine Tab presses move focus from field 0 through fields 1 to 8 and then to the
    // button.
    for (std::size_t i = 1; i < stops.size(); ++i) {
      press(WXK_TAB);
      ASSERT_TRUE(pump_until([&] { return wxWindow::FindFocus() == stops[i]; })) << "stop " << i;
    }
    // Space activates the focused Save Profile button, which ends the run with wxID_OK.
    press(WXK_SPACE);
  });
  EXPECT_EQ(result, wxID_OK);
  // Only the name changed; ka_sec still holds its "30" default.
  EXPECT_EQ(dialog->get_values(), with(fresh_values(), "name", "Arena"));
}

}  // namespace
