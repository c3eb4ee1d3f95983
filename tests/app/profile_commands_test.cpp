// The profile commands of the main window (Add New, Edit Selected, Delete)
// over a real MainFrame and the real profile dialog, whose modal run is
// answered by a stand-in user. Each case checks the store, the file byte for
// byte, the rows and their selection, the action button and the announcements.
#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "frame_test_support.h"

namespace {

using namespace frame_test;

// As in the frame tests, runs register_environments at static initialization; the bool only
// carries the call.
[[maybe_unused]] const bool registered = (register_environments(), true);

// The profile file name, relative to the WorkingDirectory each test creates.
const std::string kFile = "multi_config.ini";
const std::string kPort = "{port}";  // replaced by a free port: Home's listener binds it

using Keys = std::vector<std::pair<std::string, std::string>>;

// Builds one section as a save writes it: a header, each key as "key = value", CR LF after every
// line and one blank line after the section. For name "A" and keys {{"k", "1"}} the text is
// "[A]\r\n" "k = 1\r\n" "\r\n".
std::string section(const std::string& name, const Keys& keys) {
  std::string text = "[" + name + "]\r\n";
  for (const auto& [key, value] : keys) text += key + " = " + value + "\r\n";
  return text + "\r\n";
}

// Home carries all eight form keys plus note, which the form does not show; the cases use note to
// see which commands keep keys outside the form.
const Keys kHomeKeys = {{"local_port", kPort}, {"remote_host", "game.example"}, {"remote_port", "23"},
                        {"p_host", "127.0.0.1"}, {"p_port", "1080"},          {"p_user", ""},
                        {"p_pass", ""},          {"ka_sec", "30"},            {"note", "kept"}};
// Work's user name reads as "u%": the file doubles each "%".
const Keys kWorkKeys = {{"local_port", "5000"}, {"remote_host", "work.example"}, {"remote_port", "24"},
                        {"p_host", "10.0.0.9"}, {"p_port", "1081"},              {"p_user", "u%%"},
                        {"p_pass", ""},         {"ka_sec", "45"}};
// Spare holds only two of the form's keys, so an edit of it shows the rest as the form's own
// defaults.
const Keys kSpareKeys = {{"local_port", "6000"}, {"remote_host", "spare.example"}};

const std::string kHome = section("Home", kHomeKeys);
const std::string kWork = section("Work", kWorkKeys);
const std::string kSpare = section("Spare", kSpareKeys);
// The three sections in file order; row indices 0, 1 and 2 follow it.
const std::string kInitial = kHome + kWork + kSpare;

// Home's eight keys as the edit form shows them, without the name.
const Keys kHomeEight(kHomeKeys.begin(), kHomeKeys.end() - 1);

// Expected rows still carry kPort in the Port cell; with_port puts in the real port before
// comparing.
const Row kHomeRow = {"Home", "Stopped", kPort};
// RUNNING is how the Status cell reads while Home's bridge runs.
const Row kHomeRunningRow = {"Home", "RUNNING", kPort};
const Row kWorkRow = {"Work", "Stopped", "5000"};
const Row kSpareRow = {"Spare", "Stopped", "6000"};

enum class Command { add, edit, del };

// One command case, filled with designated initializers so each case names only what differs from
// these defaults.
struct CommandCase {
  std::string label{};
  bool home_runs = false;           // Home's bridge is started first
  std::string select{};             // row selected before the command; empty: none
  Command command = Command::add;
  // wxID_OK saves the form; wxID_CANCEL ends the dialog with no change.
  int result = wxID_OK;             // how the dialog ends
  FieldValues typed{};              // texts typed into the dialog's fields
  std::string dialog_title{};       // empty: no dialog may appear
  std::optional<FieldValues> prefill{};  // what the dialog shows at first
  // Whether the dialog was destroyed afterwards; success and cancel expect it gone, the refused
  // cases expect it still alive when the failure propagates.
  bool dialog_destroyed = true;
  std::string failed_action{};       // not empty: the command fails, naming this action
  std::string failure{};             // not empty: the failure's exact text
  std::optional<std::string> file{};  // the file afterwards; nullopt: untouched
  std::vector<Row> rows{};
  std::vector<long> selected{};
  // Empty means the label must be the one shown before the command.
  std::string button{};
  std::vector<std::string> spoken{};
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.label; }

// Replaces every kPort marker; each search starts again from the front, which ends because the
// digits put in never form the marker again. With port "45000", "{port}" becomes "45000".
std::string with_port(std::string text, const std::string& port) {
  for (size_t at; (at = text.find(kPort)) != std::string::npos;) text.replace(at, kPort.size(), port);
  return text;
}

Row with_port(Row row, const std::string& port) {
  for (auto& cell : row) cell = with_port(cell, port);
  return row;
}

// Only values are rewritten; field names stay.
FieldValues with_port(FieldValues values, const std::string& port) {
  for (auto& entry : values) entry.second = with_port(entry.second, port);
  return values;
}

// Deletes the CR of each CR LF pair and keeps the LF, so "a\r\nb" becomes "a\nb"; a lone CR stays.
std::string lf_only(std::string text) {
  for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
  return text;
}

// The store's text as its write produces it, so a store can be compared with the file byte for
// byte.
std::string dump(const ProfileStore& store) {
  std::ostringstream out;
  store.write(out);
  return out.str();
}

// The form's nine values in dialog order: the name first, then the eight keys.
FieldValues form(const std::string& name, const Keys& eight) {
  FieldValues values = {{"name", name}};
  values.insert(values.end(), eight.begin(), eight.end());
  return values;
}

// Unlike FrameTest, the frame is created inside the test body, after the port is known and the
// file written.
class ProfileCommandTest : public ::testing::TestWithParam<CommandCase> {
 protected:
  void TearDown() override {
    if (frame_ == nullptr) return;
    // Stops the bridges a case may have running, so no listener keeps its port past the frame;
    // Home is still running after the rename of a running Home.
    for (const auto& name : {"Home", "Home2", "Work"}) frame_->manager.stop(name);
    frame_->Destroy();
    wxTheApp->ProcessPendingEvents();
  }

  WorkingDirectory dir_;
  SpokenTexts speech_;
  MainFrame* frame_ = nullptr;
};

TEST_P(ProfileCommandTest, ChangesStoreFileListAndSpeech) {
  const CommandCase& c = GetParam();
  // A fresh free port per case goes into Home's local_port, because starting Home binds that port.
  const std::string port = std::to_string(free_port());
  // The file as a hand-edited one with LF ends: any save rewrites it with CR LF.
  const std::string initial = with_port(lf_only(kInitial), port);
  write_file(kFile, initial);
  frame_ = new MainFrame;
  MainFrame& frame = *frame_;
  // Snapshot for cases whose command saves nothing: the store must then still equal it.
  const std::string store_before = dump(frame.config);

  if (c.home_runs) {
    // Starts Home's bridge from its stored section and waits for the start announcement, so the
    // command runs against a running profile.
    frame.manager.start("Home", frame.config["Home"]);
    std::vector<std::string> heard;
    ASSERT_TRUE(pump_until([&] {
      for (auto& text : speech_.take()) heard.push_back(text);
      return !heard.empty();
    }));
    ASSERT_EQ(heard, std::vector<std::string>{"Home bridge started."});
  }
  // An empty name selects nothing, which the cases without a selection need.
  frame.refresh_list(c.select);
  // Kept for cases whose label must not change.
  const std::string button_before = frame.btn_action->GetLabelText().utf8_string();
  // Drops the refresh's announcement so only the command's own are compared.
  speech_.take();

  // Built before the command so the dialog's modal run gets the case's typed texts and end code;
  // afterwards it tells how often a dialog showed, its title and its first values.
  DialogUser user(c.result, with_port(c.typed, port));
  // The handlers take an event but need nothing in it, so a bare button event serves.
  wxCommandEvent press(wxEVT_BUTTON);
  auto run = [&] {
    switch (c.command) {
      case Command::add: frame.on_add(press); break;
      case Command::edit: frame.on_edit(press); break;
      case Command::del: frame.on_delete(press); break;
    }
  };
  std::string failure;
  // Only ProfileStoreError is caught: a refused change surfaces as one, and any other exception
  // escapes and fails the case.
  try {
    run();
  } catch (const ProfileStoreError& e) {
    failure = e.what();
  }
  // A failure must happen exactly when the case names a failed action.
  EXPECT_EQ(failure.empty(), c.failed_action.empty()) << failure;
  if (!c.failure.empty()) {
    EXPECT_EQ(failure, c.failure);
  }

  // An empty title means the command must not open a dialog at all, as for every delete and for an
  // edit without a selection.
  if (c.dialog_title.empty()) {
    EXPECT_EQ(user.shown, 0);
  } else {
    EXPECT_EQ(user.shown, 1);
    EXPECT_EQ(user.title.utf8_string(), c.dialog_title);
    EXPECT_EQ(user.dialog_destroyed(), c.dialog_destroyed);
    // First values are checked only where the case gives them.
    if (c.prefill) {
      EXPECT_EQ(user.shown_values, with_port(*c.prefill, port));
    }
  }
  // nullopt means the file must still hold the initial LF text, so a command that does not save
  // also does not rewrite the line ends.
  const std::string expected_file = c.file ? with_port(*c.file, port) : initial;
  EXPECT_EQ(read_file(kFile), expected_file);
  // The store holds what the file holds, also after a refused change.
  EXPECT_EQ(dump(frame.config), c.file ? expected_file : store_before);

  std::vector<Row> expected_rows;
  for (const Row& row : c.rows) expected_rows.push_back(with_port(row, port));
  EXPECT_EQ(rows(*frame.list), expected_rows);
  EXPECT_EQ(selected_rows(*frame.list), c.selected);
  EXPECT_EQ(frame.btn_action->GetLabelText().utf8_string(), c.button.empty() ? button_before : c.button);
  std::vector<std::string> spoken = c.spoken;
  // A failure is announced and still propagates; the text is "Could not " + action + ": " +
  // failure + ".", so a refused DEFAULT add reads "Could not add the profile: " followed by the
  // store error's text and a full stop.
  if (!c.failed_action.empty()) spoken.push_back("Could not " + c.failed_action + ": " + failure + ".");
  EXPECT_EQ(speech_.take(), spoken);
  // No command starts or stops Home's bridge: a refused delete leaves it running, and renaming a
  // running Home leaves the old name's bridge running.
  EXPECT_EQ(frame.manager.is_running("Home"), c.home_runs);
}

// Every row untouched, in file order.
const std::vector<Row> kAllRows = {kHomeRow, kWorkRow, kSpareRow};
// Seven fields are typed; p_pass and ka_sec keep what the add form shows, an empty text and "30".
const FieldValues kCave = {{"name", "Cave"}, {"local_port", "7000"}, {"remote_host", "cave.example"},
                           {"remote_port", "4000"}, {"p_host", "127.0.0.2"}, {"p_port", "9050"},
                           {"p_user", "me"}};

// An add onto an existing name keeps its place but drops its untyped values; untyped keys save
// empty and ka_sec as 30. An unchanged edit rewrites in place and keeps keys the form lacks; a
// rename moves the section to the end without them and, onto an existing name, replaces that
// profile. Every "%" is doubled in the file, a two-line value becomes tab-indented continuation
// lines, an empty name ends silently, refusals leave file, store and rows as they were with the
// dialog undestroyed, and a delete clears the selection but keeps the label.
INSTANTIATE_TEST_SUITE_P(
    Commands, ProfileCommandTest,
    ::testing::Values(
        CommandCase{.label = "AddNew",
                    .typed = kCave,
                    .dialog_title = "Add New Profile",
                    .prefill = form("", {{"local_port", ""}, {"remote_host", ""}, {"remote_port", ""},
                                         {"p_host", ""}, {"p_port", ""}, {"p_user", ""}, {"p_pass", ""},
                                         {"ka_sec", "30"}}),
                    .file = kInitial + section("Cave", {{"local_port", "7000"}, {"remote_host", "cave.example"},
                                                        {"remote_port", "4000"}, {"p_host", "127.0.0.2"},
                                                        {"p_port", "9050"}, {"p_user", "me"}, {"p_pass", ""},
                                                        {"ka_sec", "30"}}),
                    .rows = {kHomeRow, kWorkRow, kSpareRow, {"Cave", "Stopped", "7000"}},
                    .selected = {3},
                    .button = "Start Cave",
                    .spoken = {"Cave is stopped", "Profile Cave added."}},
        CommandCase{.label = "AddOntoExistingKeepsOtherKeysAndPlace",
                    .select = "Spare",
                    .typed = {{"name", "Work"}, {"local_port", "5100"}, {"remote_host", "new.example"}},
                    .dialog_title = "Add New Profile",
                    .file = kHome +
                            section("Work", {{"local_port", "5100"}, {"remote_host", "new.example"},
                                             {"remote_port", ""}, {"p_host", ""}, {"p_port", ""}, {"p_user", ""},
                                             {"p_pass", ""}, {"ka_sec", "30"}}) +
                            kSpare,
                    .rows = {kHomeRow, {"Work", "Stopped", "5100"}, kSpareRow},
                    .selected = {1},
                    .button = "Start Work",
                    .spoken = {"Work is stopped", "Profile Work added."}},
        CommandCase{.label = "AddKeepsEveryTypedPercent",
                    .typed = {{"name", "Deal 50%"}, {"local_port", "7000"}, {"remote_host", "%(p_host)s"},
                              {"remote_port", "%%"}, {"p_host", "%"}, {"p_port", "%d"}, {"p_user", "me%(x"},
                              {"ka_sec", "3%"}},
                    .dialog_title = "Add New Profile",
                    .file = kInitial + section("Deal 50%", {{"local_port", "7000"}, {"remote_host", "%%(p_host)s"},
                                                            {"remote_port", "%%%%"}, {"p_host", "%%"},
                                                            {"p_port", "%%d"}, {"p_user", "me%%(x"},
                                                            {"p_pass", ""}, {"ka_sec", "3%%"}}),
                    .rows = {kHomeRow, kWorkRow, kSpareRow, {"Deal 50%", "Stopped", "7000"}},
                    .selected = {3},
                    .button = "Start Deal 50%",
                    .spoken = {"Deal 50% is stopped", "Profile Deal 50% added."}},
        CommandCase{.label = "AddDefaultIsRefused",
                    .typed = {{"name", "DEFAULT"}, {"local_port", "1"}},
                    .dialog_title = "Add New Profile",
                    .dialog_destroyed = false,
                    .failed_action = "add the profile",
                    .rows = kAllRows,
                    .button = "Select a game from list"},
        CommandCase{.label = "AddEmptyName",
                    .typed = {{"local_port", "7000"}},
                    .dialog_title = "Add New Profile",
                    .rows = kAllRows,
                    .button = "Select a game from list"},
        CommandCase{.label = "AddBlankNameIsAName",
                    .typed = {{"name", " "}},
                    .dialog_title = "Add New Profile",
                    .file = kInitial + section(" ", {{"local_port", ""}, {"remote_host", ""}, {"remote_port", ""},
                                                     {"p_host", ""}, {"p_port", ""}, {"p_user", ""},
                                                     {"p_pass", ""}, {"ka_sec", "30"}}),
                    .rows = {kHomeRow, kWorkRow, kSpareRow, {" ", "Stopped", ""}},
                    .selected = {3},
                    .button = "Start  ",
                    .spoken = {"  is stopped", "Profile   added."}},
        CommandCase{.label = "AddCancelled",
                    .select = "Work",
                    .result = wxID_CANCEL,
                    .typed = kCave,
                    .dialog_title = "Add New Profile",
                    .rows = kAllRows,
                    .selected = {1},
                    .button = "Start Work"},
        CommandCase{.label = "EditUnchangedRewritesInPlace",
                    .select = "Home",
                    .command = Command::edit,
                    .dialog_title = "Edit Home",
                    .prefill = form("Home", kHomeEight),
                    .file = kInitial,
                    .rows = kAllRows,
                    .selected = {0},
                    .button = "Start Home",
                    .spoken = {"Home is stopped", "Profile Home updated."}},
        CommandCase{.label = "EditFillsMissingKeysWithTheFormsTexts",
                    .select = "Spare",
                    .command = Command::edit,
                    .dialog_title = "Edit Spare",
                    .prefill = form("Spare", {{"local_port", "6000"}, {"remote_host", "spare.example"},
                                              {"remote_port", ""}, {"p_host", ""}, {"p_port", ""}, {"p_user", ""},
                                              {"p_pass", ""}, {"ka_sec", "30"}}),
                    .file = kHome + kWork +
                            section("Spare", {{"local_port", "6000"}, {"remote_host", "spare.example"},
                                              {"remote_port", ""}, {"p_host", ""}, {"p_port", ""}, {"p_user", ""},
                                              {"p_pass", ""}, {"ka_sec", "30"}}),
                    .rows = kAllRows,
                    .selected = {2},
                    .button = "Start Spare",
                    .spoken = {"Spare is stopped", "Profile Spare updated."}},
        CommandCase{.label = "EditNewNameMovesToTheEndWithoutOtherKeys",
                    .select = "Home",
                    .command = Command::edit,
                    .typed = {{"name", "Home2"}},
                    .dialog_title = "Edit Home",
                    .file = kWork + kSpare + section("Home2", kHomeEight),
                    .rows = {kWorkRow, kSpareRow, {"Home2", "Stopped", kPort}},
                    .selected = {2},
                    .button = "Start Home2",
                    .spoken = {"Home2 is stopped", "Profile Home2 updated."}},
        CommandCase{.label = "EditOntoAnotherProfileMerges",
                    .select = "Home",
                    .command = Command::edit,
                    .typed = {{"name", "Work"}, {"local_port", "4444"}},
                    .dialog_title = "Edit Home",
                    .file = section("Work", {{"local_port", "4444"}, {"remote_host", "game.example"},
                                             {"remote_port", "23"}, {"p_host", "127.0.0.1"}, {"p_port", "1080"},
                                             {"p_user", ""}, {"p_pass", ""}, {"ka_sec", "30"}}) +
                            kSpare,
                    .rows = {{"Work", "Stopped", "4444"}, kSpareRow},
                    .selected = {0},
                    .button = "Start Work",
                    .spoken = {"Work is stopped", "Profile Work updated."}},
        CommandCase{.label = "EditEmptyName",
                    .select = "Home",
                    .command = Command::edit,
                    .typed = {{"name", ""}, {"local_port", "1"}},
                    .dialog_title = "Edit Home",
                    .rows = kAllRows,
                    .selected = {0},
                    .button = "Start Home"},
        CommandCase{.label = "EditCancelled",
                    .select = "Home",
                    .command = Command::edit,
                    .result = wxID_CANCEL,
                    .typed = {{"local_port", "1"}},
                    .dialog_title = "Edit Home",
                    .rows = kAllRows,
                    .selected = {0},
                    .button = "Start Home"},
        CommandCase{.label = "EditRenameToDefaultLeavesTheStoreAsItWas",
                    .select = "Home",
                    .command = Command::edit,
                    .typed = {{"name", "DEFAULT"}},
                    .dialog_title = "Edit Home",
                    .dialog_destroyed = false,
                    .failed_action = "edit the profile",
                    .rows = kAllRows,
                    .selected = {0},
                    .button = "Start Home"},
        CommandCase{.label = "AddValueWithACarriageReturnIsRefused",
                    .typed = {{"name", "Cave"}, {"local_port", "7000"}, {"p_user", "me\r\nyou"}},
                    .dialog_title = "Add New Profile",
                    .dialog_destroyed = false,
                    .failed_action = "add the profile",
                    .failure = "the Proxy User holds a carriage return, which the file cannot keep",
                    .rows = kAllRows,
                    .button = "Select a game from list"},
        CommandCase{.label = "AddGameHostOutsideTheCodePageIsRefused",
                    .typed = {{"name", "Cave"}, {"local_port", "7000"}, {"remote_host", "пример.рф"}},
                    .dialog_title = "Add New Profile",
                    .dialog_destroyed = false,
                    .failed_action = "add the profile",
                    .failure = "the Game Host holds the character п (U+043F), which code page windows-1252 "
                               "cannot hold",
                    .rows = kAllRows,
                    .button = "Select a game from list"},
        CommandCase{.label = "EditRenameOutsideTheCodePageKeepsTheProfile",
                    .select = "Home",
                    .command = Command::edit,
                    .typed = {{"name", "Ādam"}},
                    .dialog_title = "Edit Home",
                    .dialog_destroyed = false,
                    .failed_action = "edit the profile",
                    .failure = "the profile name holds the character Ā (U+0100), which code page windows-1252 "
                               "cannot hold",
                    .rows = kAllRows,
                    .selected = {0},
                    .button = "Start Home"},
        CommandCase{.label = "EditRenameWithALineBreakKeepsTheProfile",
                    .select = "Home",
                    .command = Command::edit,
                    .typed = {{"name", "Home\n2"}},
                    .dialog_title = "Edit Home",
                    .dialog_destroyed = false,
                    .failed_action = "edit the profile",
                    .failure = "the profile name holds a line break",
                    .rows = kAllRows,
                    .selected = {0},
                    .button = "Start Home"},
        CommandCase{.label = "EditRenameWithAValueTheFileCannotKeepKeepsTheProfile",
                    .select = "Home",
                    .command = Command::edit,
                    .typed = {{"name", "Home2"}, {"remote_host", "game.example\n#backup.example"}},
                    .dialog_title = "Edit Home",
                    .dialog_destroyed = false,
                    .failed_action = "edit the profile",
                    .failure = "the Game Host holds a line that begins with \"#\", which the file would read as "
                               "a comment",
                    .rows = kAllRows,
                    .selected = {0},
                    .button = "Start Home"},
        CommandCase{.label = "EditValueOnTwoLinesIsKept",
                    .select = "Spare",
                    .command = Command::edit,
                    .typed = {{"remote_host", "spare.example\n\nbackup.example"}},
                    .dialog_title = "Edit Spare",
                    .file = kHome + kWork +
                            section("Spare", {{"local_port", "6000"},
                                              {"remote_host", "spare.example\r\n\t\r\n\tbackup.example"},
                                              {"remote_port", ""}, {"p_host", ""}, {"p_port", ""}, {"p_user", ""},
                                              {"p_pass", ""}, {"ka_sec", "30"}}),
                    .rows = kAllRows,
                    .selected = {2},
                    .button = "Start Spare",
                    .spoken = {"Spare is stopped", "Profile Spare updated."}},
        CommandCase{.label = "EditStoresTypedPercentAsTyped",
                    .select = "Home",
                    .command = Command::edit,
                    .typed = {{"local_port", "4001"}, {"p_user", "50%"}, {"remote_host", "%(p_user)s"}},
                    .dialog_title = "Edit Home",
                    .file = section("Home", {{"local_port", "4001"}, {"remote_host", "%%(p_user)s"},
                                             {"remote_port", "23"}, {"p_host", "127.0.0.1"}, {"p_port", "1080"},
                                             {"p_user", "50%%"}, {"p_pass", ""}, {"ka_sec", "30"},
                                             {"note", "kept"}}) +
                            kWork + kSpare,
                    .rows = {{"Home", "Stopped", "4001"}, kWorkRow, kSpareRow},
                    .selected = {0},
                    .button = "Start Home",
                    .spoken = {"Home is stopped", "Profile Home updated."}},
        CommandCase{.label = "EditUnchangedKeepsTheFilesPercent",
                    .select = "Work",
                    .command = Command::edit,
                    .dialog_title = "Edit Work",
                    .prefill = form("Work", {{"local_port", "5000"}, {"remote_host", "work.example"},
                                             {"remote_port", "24"}, {"p_host", "10.0.0.9"}, {"p_port", "1081"},
                                             {"p_user", "u%"}, {"p_pass", ""}, {"ka_sec", "45"}}),
                    .file = kInitial,
                    .rows = kAllRows,
                    .selected = {1},
                    .button = "Start Work",
                    .spoken = {"Work is stopped", "Profile Work updated."}},
        CommandCase{.label = "EditWithoutSelection",
                    .command = Command::edit,
                    .rows = kAllRows,
                    .button = "Select a game from list"},
        CommandCase{.label = "RenameOfARunningProfile",
                    .home_runs = true,
                    .select = "Home",
                    .command = Command::edit,
                    .typed = {{"name", "Home2"}},
                    .dialog_title = "Edit Home",
                    .file = kWork + kSpare + section("Home2", kHomeEight),
                    .rows = {kWorkRow, kSpareRow, {"Home2", "Stopped", kPort}},
                    .selected = {2},
                    .button = "Start Home2",
                    .spoken = {"Home2 is stopped", "Profile Home2 updated."}},
        CommandCase{.label = "DeleteStopped",
                    .select = "Work",
                    .command = Command::del,
                    .file = kHome + kSpare,
                    .rows = {kHomeRow, kSpareRow},
                    .button = "Start Work",
                    .spoken = {"Profile Work deleted."}},
        CommandCase{.label = "DeleteRunningIsRefused",
                    .home_runs = true,
                    .select = "Home",
                    .command = Command::del,
                    .rows = {kHomeRunningRow, kWorkRow, kSpareRow},
                    .selected = {0},
                    .button = "Stop Home",
                    .spoken = {"Stop the bridge before deleting."}},
        CommandCase{.label = "DeleteWithoutSelection",
                    .command = Command::del,
                    .rows = kAllRows,
                    .button = "Select a game from list"}),
    [](const auto& info) { return info.param.label; });

// Without a file the frame starts empty and writes nothing; the first add writes a file holding
// only the new section, untyped keys empty and ka_sec 30.
TEST(ProfileCommandFileTest, AddWithoutAFileCreatesIt) {
  WorkingDirectory dir;
  SpokenTexts speech;
  auto* frame = new MainFrame;
  // read_file gives nullopt for a missing file.
  EXPECT_FALSE(read_file(kFile));
  DialogUser user(wxID_OK, {{"name", "New"}, {"local_port", "4000"}});
  wxCommandEvent press(wxEVT_BUTTON);
  frame->on_add(press);
  EXPECT_EQ(read_file(kFile), section("New", {{"local_port", "4000"}, {"remote_host", ""}, {"remote_port", ""},
                                              {"p_host", ""}, {"p_port", ""}, {"p_user", ""}, {"p_pass", ""},
                                              {"ka_sec", "30"}}));
  // Destroyed here since no fixture owns this frame.
  frame->Destroy();
  wxTheApp->ProcessPendingEvents();
}

}  // namespace

namespace {

// A save that fails ends the command: the change stays in memory only, the
// list is not redrawn, the failure is announced, and the next save writes it.
TEST(ProfileCommandFileTest, AFailedSaveKeepsTheChangeForTheNextSave) {
  WorkingDirectory dir;
  SpokenTexts speech;
  const std::string initial = section("Work", kWorkKeys);
  write_file(kFile, initial);
  // Makes the file read-only, so the frame loads it but the save inside on_add fails.
  std::filesystem::permissions(kFile, std::filesystem::perms::owner_read);
  auto* frame = new MainFrame;
  wxCommandEvent press(wxEVT_BUTTON);
  {
    DialogUser user(wxID_OK, {{"name", "Cave"}, {"local_port", "7000"}});
    try {
      frame->on_add(press);
      // Reached only if on_add returned normally.
      ADD_FAILURE() << "the save did not fail";
    } catch (const ProfileStoreError& e) {
      // The save failure is announced with the store error's own text, and no "is stopped" or
      // "added" announcement comes with it.
      EXPECT_EQ(speech.take(), std::vector<std::string>{"Could not save the profiles: " + std::string(e.what()) + "."});
    }
    // The failed save left the dialog undestroyed, as with the refused cases above.
    EXPECT_FALSE(user.dialog_destroyed());
  }
  EXPECT_EQ(read_file(kFile), initial);
  // The new section is in the store though not on disk.
  EXPECT_EQ(frame->config.sections(), (std::vector<std::string>{"Work", "Cave"}));
  // The list still shows only the rows from before the add.
  EXPECT_EQ(rows(*frame->list), std::vector<Row>{kWorkRow});

  // Restores write access so the next save can succeed.
  std::filesystem::permissions(kFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  {
    DialogUser user(wxID_OK, {{"name", "Dune"}, {"local_port", "7100"}});
    frame->on_add(press);
  }
  const Keys empty_rest = {{"remote_host", ""}, {"remote_port", ""}, {"p_host", ""}, {"p_port", ""},
                           {"p_user", ""},      {"p_pass", ""},      {"ka_sec", "30"}};
  // Expected keys of each added profile: its port, then the seven others as the form leaves them.
  Keys cave = {{"local_port", "7000"}}, dune = {{"local_port", "7100"}};
  cave.insert(cave.end(), empty_rest.begin(), empty_rest.end());
  dune.insert(dune.end(), empty_rest.begin(), empty_rest.end());
  // The second save writes both adds, Cave held over from the failed one and then Dune, after
  // Work.
  EXPECT_EQ(read_file(kFile), initial + section("Cave", cave) + section("Dune", dune));
  EXPECT_EQ(rows(*frame->list),
            (std::vector<Row>{kWorkRow, {"Cave", "Stopped", "7000"}, {"Dune", "Stopped", "7100"}}));
  // Only the second add is announced here; the failed one was announced earlier.
  EXPECT_EQ(speech.take(), (std::vector<std::string>{"Dune is stopped", "Profile Dune added."}));
  frame->Destroy();
  wxTheApp->ProcessPendingEvents();
}

}  // namespace

namespace {

// End code with_real_dialog gives a dialog that the user's actions left open, so a command waiting
// in the modal run returns.
constexpr int kStillOpen = 4242;

// The profile dialog that is on screen, or nullptr.
ProfileDialog* shown_dialog() {
  // Returns the first profile dialog among the top-level windows that is visible on screen.
  for (wxWindow* window : wxTopLevelWindows) {
    auto* dialog = dynamic_cast<ProfileDialog*>(window);
    if (dialog != nullptr && dialog->IsShownOnScreen()) return dialog;
  }
  return nullptr;
}

// Only the dialog's direct children count, in child order; the tests take index 0 as Profile Name
// and this order as the Tab order.
std::vector<wxTextCtrl*> fields_of(ProfileDialog& dialog) {
  std::vector<wxTextCtrl*> fields;
  for (wxWindow* child : dialog.GetChildren()) {
    if (auto* field = dynamic_cast<wxTextCtrl*>(child)) fields.push_back(field);
  }
  return fields;
}

// Sends one key, with optional modifiers, to whichever window has the focus.
void press(int key, int modifiers = wxMOD_NONE) {
  wxUIActionSimulator sim;
  sim.Char(key, modifiers);
}

// Runs `command` (an add or an edit); `user` acts on its dialog from inside
// the modal run with real input, after the first field got the focus by a
// click. A dialog still open afterwards ends with kStillOpen.
void with_real_dialog(const std::function<void()>& command, const std::function<void(ProfileDialog&)>& user) {
  // command waits in the dialog's modal run, so the user's part is queued with CallAfter and runs
  // from inside that run's event loop.
  wxTheApp->CallAfter([&] {
    ProfileDialog* dialog = nullptr;
    // If no dialog shows up, any modal profile dialog is ended with kStillOpen so the command
    // returns instead of waiting.
    if (!pump_until([&] { return (dialog = shown_dialog()) != nullptr; })) {
      ADD_FAILURE() << "no profile dialog on screen";
      for (wxWindow* window : wxTopLevelWindows) {
        if (auto* modal = dynamic_cast<ProfileDialog*>(window); modal != nullptr && modal->IsModal()) {
          modal->EndModal(kStillOpen);
        }
      }
      return;
    }
    // Index 0 is the Profile Name field.
    wxTextCtrl* first = fields_of(*dialog).at(0);
    wxUIActionSimulator sim;
    // A real click in the middle of the first field gives it the focus that the keyboard input
    // below relies on.
    sim.MouseMove(first->ClientToScreen(wxPoint(first->GetClientSize().x / 2, first->GetClientSize().y / 2)));
    wxTheApp->Yield(true);
    sim.MouseClick();
    EXPECT_TRUE(pump_until([&] { return wxWindow::FindFocus() == first; }));
    user(*dialog);
    // Waits for the user's keys to close the dialog; one still modal after the wait is ended with
    // kStillOpen so command can return.
    pump_until([&] { return !dialog->IsModal(); });
    if (dialog->IsModal()) dialog->EndModal(kStillOpen);
  });
  command();
}

// Moves to the next field (or, from the last, to the button) and waits for it.
void tab_to(wxWindow* next) {
  // A failed ASSERT returns only from tab_to; the caller's next keys then go to whichever window
  // has the focus.
  press(WXK_TAB);
  ASSERT_TRUE(pump_until([&] { return wxWindow::FindFocus() == next; }));
}

// The file's text with the p_pass value, which is protected, left out.
std::string without_password(std::string file) {
  const std::string key = "p_pass = ";
  const size_t at = file.find(key);
  if (at == std::string::npos) return file;
  return file.erase(at + key.size(), file.find("\r\n", at) - at - key.size());
}

// Texts with "%" in every form, typed key by key into the real dialog: the
// store gives each back exactly, the file doubles each "%", the edit form shows
// them again, and saving that form unchanged writes the same texts.
TEST(ProfileCommandKeyboardTest, TypedPercentIsStoredShownAgainAndKeptByAnUnchangedEdit) {
  WorkingDirectory dir;
  SpokenTexts speech;
  auto* frame = new MainFrame;
  frame->Show();
  ASSERT_TRUE(pump_until([&] { return frame->IsShownOnScreen(); }));
  // The order matches the dialog's fields, which the typing loop below relies on.
  const FieldValues typed = {{"name", "Deal 50%"},      {"local_port", "7000"},
                             {"remote_host", "%(p_host)s"}, {"remote_port", "%%"},
                             {"p_host", "%"},           {"p_port", "%d"},
                             {"p_user", "me%(x"},       {"p_pass", "a%b%%c%(p_user)s"},
                             {"ka_sec", "30%"}};  // the field holds "30" already
  wxCommandEvent press_button(wxEVT_BUTTON);

  with_real_dialog([&] { frame->on_add(press_button); }, [&](ProfileDialog& dialog) {
    const std::vector<wxTextCtrl*> fields = fields_of(dialog);
    ASSERT_EQ(fields.size(), typed.size());
    wxUIActionSimulator sim;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) tab_to(fields[i]);
      // End puts the caret after any text already there, so typing appends to a prefilled value.
      press(WXK_END);
      // The last field gets only "%", giving "30%" after its prefilled "30".
      const std::string text = i + 1 == fields.size() ? "%" : typed[i].second;
      sim.Text(text.c_str());
      // Waits until the field holds the whole expected text before moving on.
      ASSERT_TRUE(pump_until([&] { return fields[i]->GetValue().utf8_string() == typed[i].second; }))
          << typed[i].first << " holds " << fields[i]->GetValue().utf8_string();
    }
    // Tab from the last field reaches Save, and Space presses it.
    tab_to(dialog.FindWindow(wxID_OK));
    press(WXK_SPACE);
  });
  EXPECT_EQ(speech.take(), (std::vector<std::string>{"Deal 50% is stopped", "Profile Deal 50% added."}));
  // Each "%" is doubled in the file; p_pass is set empty here because without_password drops its
  // value from the comparison.
  const Keys in_file = {{"local_port", "7000"}, {"remote_host", "%%(p_host)s"}, {"remote_port", "%%%%"},
                        {"p_host", "%%"},       {"p_port", "%%d"},            {"p_user", "me%%(x"},
                        {"p_pass", ""},         {"ka_sec", "30%%"}};
  const std::optional<std::string> added = read_file(kFile);
  ASSERT_TRUE(added);
  EXPECT_EQ(without_password(*added), section("Deal 50%", in_file));
  const FieldValues eight(typed.begin() + 1, typed.end());
  // The store gives back the eight values exactly as typed, not as the file writes them.
  EXPECT_EQ(frame->config.items("Deal 50%"), eight);
  const ProfileAccess conf = frame->config["Deal 50%"];
  // Values read through the profile access come back raw, with no "%(...)s" replaced.
  EXPECT_EQ(conf["p_user"], "me%(x");
  EXPECT_EQ(conf["p_pass"], "a%b%%c%(p_user)s");

  // Edit: the form shows every text as typed; saved unchanged, it stores the same.
  FieldValues shown;
  // Tabs through every field without typing and saves the form unchanged.
  with_real_dialog([&] { frame->on_edit(press_button); }, [&](ProfileDialog& dialog) {
    // Read before any key, so it records what the edit form first shows.
    shown = dialog.get_values();
    const std::vector<wxTextCtrl*> fields = fields_of(dialog);
    for (size_t i = 1; i < fields.size(); ++i) tab_to(fields[i]);
    tab_to(dialog.FindWindow(wxID_OK));
    press(WXK_SPACE);
  });
  EXPECT_EQ(shown, typed);
  EXPECT_EQ(speech.take(), (std::vector<std::string>{"Deal 50% is stopped", "Profile Deal 50% updated."}));
  // value_or turns a missing file into an empty text, which fails the comparison instead of
  // throwing.
  EXPECT_EQ(without_password(read_file(kFile).value_or("")), section("Deal 50%", in_file));
  EXPECT_EQ(frame->config.items("Deal 50%"), eight);

  // What the next start reads.
  ProfileStore reloaded;
  // A fresh store loaded from the file, as at the next start, reads the same eight values.
  ProfileFile(kFile).load(reloaded);
  EXPECT_EQ(reloaded.items("Deal 50%"), eight);

  frame->Destroy();
  wxTheApp->ProcessPendingEvents();
}

// A name copied from a document with its line break, pasted into Profile Name
// from the clipboard with Ctrl+V: the text field keeps the line feed, and the
// add is refused, naming the field, before the store, the file or the list
// change.
TEST(ProfileCommandKeyboardTest, PastedNameWithALineBreakIsRefused) {
  WorkingDirectory dir;
  SpokenTexts speech;
  const std::string initial = section("Work", kWorkKeys);
  write_file(kFile, initial);
  auto* frame = new MainFrame;
  frame->Show();
  ASSERT_TRUE(pump_until([&] { return frame->IsShownOnScreen(); }));
  wxCommandEvent press_button(wxEVT_BUTTON);
  std::string pasted;
  std::string failure;
  try {
    with_real_dialog([&] { frame->on_add(press_button); }, [&](ProfileDialog& dialog) {
      const std::vector<wxTextCtrl*> fields = fields_of(dialog);
      // The clipboard is set from inside the modal run, just before pasting into the focused first
      // field.
      ASSERT_TRUE(wxTheClipboard->Open());
      wxTheClipboard->SetData(new wxTextDataObject("Two\nLines"));
      wxTheClipboard->Close();
      // Ctrl+V into Profile Name, which has the focus from the click.
      press('v', wxMOD_CONTROL);
      ASSERT_TRUE(pump_until([&] { return fields[0]->GetValue().Contains("Lines"); }))
          << "nothing pasted: " << fields[0]->GetValue().utf8_string();
      // Recorded to show that the field kept the line feed.
      pasted = fields[0]->GetValue().utf8_string();
      tab_to(fields[1]);
      // Port and host are filled so the line break is the only thing wrong with the form.
      wxUIActionSimulator().Text("7000");
      ASSERT_TRUE(pump_until([&] { return fields[1]->GetValue() == "7000"; }));
      tab_to(fields[2]);
      wxUIActionSimulator().Text("game.example");
      ASSERT_TRUE(pump_until([&] { return fields[2]->GetValue() == "game.example"; }));
      // The remaining fields are only tabbed through.
      for (size_t i = 3; i < fields.size(); ++i) tab_to(fields[i]);
      tab_to(dialog.FindWindow(wxID_OK));
      press(WXK_SPACE);
    });
  } catch (const ProfileStoreError& e) {
    failure = e.what();
  }
  EXPECT_EQ(pasted, "Two\nLines");
  // The refusal names the field and is announced once, with no "is stopped" before it.
  EXPECT_EQ(failure, "the profile name holds a line break");
  EXPECT_EQ(speech.take(),
            std::vector<std::string>{"Could not add the profile: the profile name holds a line break."});
  // Nothing changed: file, store and rows are as before the add.
  EXPECT_EQ(read_file(kFile), initial);
  EXPECT_EQ(frame->config.sections(), std::vector<std::string>{"Work"});
  EXPECT_EQ(rows(*frame->list), std::vector<Row>{kWorkRow});
  frame->Destroy();
  wxTheApp->ProcessPendingEvents();
}

// A name with a character that the file's code page cannot hold, pasted into
// the real dialog, is refused before anything changes, naming the character;
// the next add, typed, saves as usual.
TEST(ProfileCommandKeyboardTest, NameOutsideTheCodePageIsRefusedAndTheNextAddSaves) {
  WorkingDirectory dir;
  SpokenTexts speech;
  // The file starts with only Spare.
  write_file(kFile, kSpare);
  auto* frame = new MainFrame;
  frame->Show();
  ASSERT_TRUE(pump_until([&] { return frame->IsShownOnScreen(); }));
  wxCommandEvent press_button(wxEVT_BUTTON);
  // Types `typed` into the first fields in order (pasting a text that starts
  // with "paste:") and presses Save.
  const auto fill_in = [](const std::vector<std::string>& typed) {
    return [typed](ProfileDialog& dialog) {
      const std::vector<wxTextCtrl*> fields = fields_of(dialog);
      for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) tab_to(fields[i]);
        // Fields beyond the list are only tabbed through and keep their prefill.
        if (i >= typed.size()) continue;
        std::string text = typed[i];
        if (text.starts_with("paste:")) {
          // Drops the six characters of "paste:" so the comparison below uses the bare text.
          text.erase(0, 6);
          ASSERT_TRUE(wxTheClipboard->Open());
          // The std::string holds UTF-8, so it is converted with FromUTF8 before going on the
          // clipboard.
          wxTheClipboard->SetData(new wxTextDataObject(wxString::FromUTF8(text)));
          wxTheClipboard->Close();
          press('v', wxMOD_CONTROL);
        } else {
          // Other texts are typed key by key.
          wxUIActionSimulator().Text(text.c_str());
        }
        ASSERT_TRUE(pump_until([&] { return fields[i]->GetValue().utf8_string() == text; }))
            << "field " << i << " holds " << fields[i]->GetValue().utf8_string();
      }
      tab_to(dialog.FindWindow(wxID_OK));
      press(WXK_SPACE);
    };
  };

  std::string failure;
  try {
    with_real_dialog([&] { frame->on_add(press_button); }, fill_in({"paste:Ādam", "7000", "game.example"}));
  } catch (const ProfileStoreError& e) {
    failure = e.what();
  }
  // The refusal names the character and its code point.
  const std::string why =
      "the profile name holds the character Ā (U+0100), which code page windows-1252 cannot hold";
  EXPECT_EQ(failure, why);
  EXPECT_EQ(speech.take(), std::vector<std::string>{"Could not add the profile: " + why + "."});
  // File, store and rows stay as loaded.
  EXPECT_EQ(read_file(kFile), kSpare);
  EXPECT_EQ(frame->config.sections(), std::vector<std::string>{"Spare"});
  EXPECT_EQ(rows(*frame->list), std::vector<Row>{kSpareRow});

  // A second add, typed this time, saves normally after the refusal.
  with_real_dialog([&] { frame->on_add(press_button); }, fill_in({"Work", "5000", "work.example"}));
  EXPECT_EQ(speech.take(), (std::vector<std::string>{"Work is stopped", "Profile Work added."}));
  // Work goes after Spare, untyped keys empty and ka_sec 30.
  EXPECT_EQ(read_file(kFile), kSpare + section("Work", {{"local_port", "5000"}, {"remote_host", "work.example"},
                                                        {"remote_port", ""}, {"p_host", ""}, {"p_port", ""},
                                                        {"p_user", ""}, {"p_pass", ""}, {"ka_sec", "30"}}));
  EXPECT_EQ(rows(*frame->list), (std::vector<Row>{kSpareRow, kWorkRow}));
  frame->Destroy();
  wxTheApp->ProcessPendingEvents();
}

}  // namespace
