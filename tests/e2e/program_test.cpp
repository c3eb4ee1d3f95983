// The real program, started in a temporary working folder on a private X
// server: start-up with and without a profile file, closing, closed standard
// streams, where announcements go, and sessions driven from the keyboard
// alone through a loopback SOCKS5 proxy to a loopback game host, one of them
// with a proxy login that holds "%".
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "app/x_window.h"
#include "app/xvfb_environment.h"
#include "harness.h"
#include "speech/fixture_calls.h"

namespace e2e {
namespace {

[[maybe_unused]] auto* const xvfb = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

const std::vector<std::string> kProgram{VANTREL_BINARY};
const fs::path kDocs = VANTREL_DOCS_DIR;
const fs::path kSpeechFixture = VANTREL_SPEECH_FIXTURE;

std::string display() { return std::getenv("DISPLAY"); }

class ProgramTest : public ::testing::Test {
 protected:
  fs::path profile_file() const { return folder.path() / "multi_config.ini"; }

  // Starts the program and waits for its main window.
  unsigned long start(Program& program) {
    const unsigned long window = wait_for_window("Quillmoor", program);
    EXPECT_NE(window, 0u) << "no main window; standard error:\n" << program.err();
    return window;
  }

  // Closes the window like its close box; the exit code that follows.
  std::optional<int> close(Program& program, unsigned long window) {
    EXPECT_TRUE(send_delete_window(display(), window));
    return program.wait_exit();
  }

  TempFolder folder;
};

TEST_F(ProgramTest, StartsWithoutProfileFileAndWritesNone) {
  MapWatcher watcher(display());
  Program program(kProgram, folder.path());
  const unsigned long window = start(program);
  ASSERT_NE(window, 0u);
  EXPECT_TRUE(watcher.saw_window_shown());
  EXPECT_EQ(close(program, window), 0);
  EXPECT_EQ(folder_listing(folder.path()), std::vector<std::string>{});
  EXPECT_EQ(program.out(), "") << "nothing is spoken at start-up";
}

// A file with comments, defaults, a profile without local_port, plain and LF
// line ends, and a password in clear as an older file may hold it.
const std::string kHandWrittenFile =
    "; game servers\n"
    "[DEFAULT]\n"
    "ka_sec = 20\n"
    "\n"
    "[Lobby EU]\r\n"
    "local_port = 7000\r\n"
    "remote_host = eu.lobby.example\r\n"
    "remote_port = 4000\r\n"
    "Note: kept as typed\r\n"
    "\r\n"
    "[Arena]\n"
    "local_port = 7100\n"
    "remote_host = arena.example\n"
    "remote_port = 4100\n"
    "p_host = 10.1.1.1\n"
    "p_port = 1080\n"
    "p_user = ana\n"
    "p_pass = plain once\n"
    "ka_sec = 45\n"
    "\n"
    "[Practice]\n"
    "remote_host = practice.example\n";

TEST_F(ProgramTest, ClosingRightAfterStartLeavesProfileFileUnchanged) {
  write_file(profile_file(), kHandWrittenFile);
  Program program(kProgram, folder.path());
  const unsigned long window = start(program);
  ASSERT_NE(window, 0u);
  screenshot(window, kDocs / "main-window.png");
  EXPECT_EQ(close(program, window), 0);
  EXPECT_EQ(read_file(profile_file()), kHandWrittenFile);
  EXPECT_EQ(folder_listing(folder.path()), std::vector<std::string>{"multi_config.ini"});
  EXPECT_EQ(program.out(), "");
}

// Selecting, opening the edit dialog and leaving it with Escape, and starting
// a bridge change nothing on disk; closing while the bridge runs ends with 0.
TEST_F(ProgramTest, BrowsingWithoutChangesLeavesProfileFileUnchanged) {
  write_file(profile_file(), kHandWrittenFile);
  Program program(kProgram, folder.path());
  const unsigned long window = start(program);
  ASSERT_NE(window, 0u);
  Announcements announcements(program);
  focus(window);
  press({"Down"});
  EXPECT_EQ(announcements.next(1), std::vector<std::string>{console_line("Arena is stopped")});

  press({"Tab", "Tab", "Tab", "Return"});
  const unsigned long edit = wait_for_window("Edit Arena", program);
  ASSERT_NE(edit, 0u);
  focus(edit);
  screenshot(edit, kDocs / "profile-dialog.png");
  press({"Escape"});
  EXPECT_TRUE(eventually([&] { return windows_titled("Edit Arena").empty(); }));

  focus(window);
  press({"shift+Tab", "shift+Tab", "Return"});
  // With the listener's announcement, started or not: the port is a fixed one.
  const std::vector<std::string> started = announcements.next(2);
  EXPECT_NE(std::find(started.begin(), started.end(), console_line("Arena is running")), started.end());
  screenshot(window, kDocs / "main-window-running.png");

  EXPECT_EQ(close(program, window), 0);
  EXPECT_EQ(read_file(profile_file()), kHandWrittenFile);
  for (const std::string& line : announcements.all()) {
    EXPECT_EQ(line.find("Profile "), std::string::npos) << "no profile command ran: " << line;
  }
}

struct MalformedCase {
  const char* name;
  const char* file;
  const char* line;  // as the report names it
  const char* spoken;
};

void PrintTo(const MalformedCase& c, std::ostream* out) { *out << c.name; }

class MalformedFileTest : public ProgramTest, public ::testing::WithParamInterface<MalformedCase> {};

// The report goes to standard error; one sentence naming the file and the
// line is spoken, so that a user who hears rather than reads learns why
// nothing opened.
TEST_P(MalformedFileTest, ExitsWithReportAndShowsNoWindow) {
  const MalformedCase& c = GetParam();
  write_file(profile_file(), c.file);
  MapWatcher watcher(display());
  ASSERT_TRUE(watcher.watching());
  Program program(kProgram, folder.path());
  EXPECT_EQ(program.wait_exit(), 1);
  EXPECT_FALSE(watcher.saw_window_shown());
  const std::string report = program.err();
  EXPECT_NE(report.find("multi_config.ini"), std::string::npos) << report;
  EXPECT_NE(report.find(c.line), std::string::npos) << report;
  EXPECT_EQ(read_file(profile_file()), c.file);
  EXPECT_EQ(program.out(), console_line(c.spoken) + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Start, MalformedFileTest,
    ::testing::Values(
        MalformedCase{"KeyBeforeFirstSection", "local_port = 7000\r\n[A]\r\n", "line 1",
                      "Vantrel cannot start: multi_config.ini, line 1: text before the first section header."},
        MalformedCase{"SectionTwice", "[A]\nlocal_port = 1\n\n[B]\n[A]\n", "line 5",
                      "Vantrel cannot start: multi_config.ini, line 5: the section \"A\" occurs a second time."},
        MalformedCase{"LineWithoutDelimiter", "[A]\r\nlocal_port = 1\r\nremote_host\r\n", "line 3",
                      "Vantrel cannot start: multi_config.ini, line 3: neither a section header nor a key line."},
        MalformedCase{"NameSplitOverTwoLines", "[A]\r\nlocal_port = 1\r\n\r\n[Two\r\nLines]\r\nlocal_port = 2\r\n",
                      "line 4",
                      "Vantrel cannot start: multi_config.ini, line 4: neither a section header nor a key line, and "
                      "2 more lines cannot be read."},
        MalformedCase{"TwoBadLines", "[A]\nfirst\nlocal_port = 1\n= second\n", "line 4",
                      "Vantrel cannot start: multi_config.ini, line 2: neither a section header nor a key line, and "
                      "one more line cannot be read."}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

// With the controller library loaded, the sentence reaches it before the
// process ends, and nothing goes to standard output.
TEST_F(ProgramTest, MalformedFileIsSpokenThroughTheControllerLibrary) {
  write_file(profile_file(), "[A]\r\nlocal_port = 1\r\nremote_host\r\n");
  fs::copy_file(kSpeechFixture, folder.path() / "nvdaControllerClient32.dll");
  Program program(kProgram, folder.path());
  EXPECT_EQ(program.wait_exit(), 1);
  std::vector<std::string> spoken;
  for (const fixture::Call& call : fixture::read_calls(folder.path())) {
    if (call.kind == "speak") spoken.push_back(call.text);
  }
  EXPECT_EQ(spoken, std::vector<std::string>{
                        "Vantrel cannot start: multi_config.ini, line 3: neither a section header nor a key line."});
  EXPECT_EQ(program.out(), "");
}

// Without a display the toolkit cannot start: the same report, exit code and
// spoken sentence.
TEST_F(ProgramTest, WithoutADisplayTheFailureIsSpoken) {
  Program program({"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", VANTREL_BINARY}, folder.path());
  EXPECT_EQ(program.wait_exit(), 1);
  EXPECT_NE(program.err().find("Start-up failed"), std::string::npos) << program.err();
  EXPECT_EQ(program.out(),
            console_line("Vantrel cannot start: the toolkit could not be initialised; there may be no display.") +
                "\n");
}

struct StreamsCase {
  const char* name;
  Program::Streams streams;
};

void PrintTo(const StreamsCase& c, std::ostream* out) { *out << c.name; }

class UnusableStreamsTest : public ProgramTest, public ::testing::WithParamInterface<StreamsCase> {};

// Without standard streams, or with a standard output nobody reads, the
// program still runs its handlers (a selection and a delete, whose
// announcements go nowhere) and ends normally.
TEST_P(UnusableStreamsTest, HandlersRunAndTheProgramEndsNormally) {
  write_file(profile_file(), "[Alpha]\r\nlocal_port = 7001\r\n\r\n[Beta]\r\nlocal_port = 7002\r\n\r\n");
  Program program(kProgram, folder.path(), GetParam().streams);
  const unsigned long window = start(program);
  ASSERT_NE(window, 0u);
  focus(window);
  press({"Down", "Tab", "Tab", "Tab", "Tab", "Return"});  // select Beta, then Delete
  EXPECT_TRUE(eventually([&] { return read_file(profile_file()) == "[Alpha]\r\nlocal_port = 7001\r\n\r\n"; }))
      << read_file(profile_file());
  EXPECT_EQ(close(program, window), 0);
}

INSTANTIATE_TEST_SUITE_P(Streams, UnusableStreamsTest,
                         ::testing::Values(StreamsCase{"AllClosed", Program::Streams::Closed},
                                           StreamsCase{"OutputReaderGone", Program::Streams::OutputReaderGone}),
                         [](const ::testing::TestParamInfo<StreamsCase>& info) {
                           return std::string(info.param.name);
                         });

struct SpeechCase {
  const char* name;
  bool library;
};

void PrintTo(const SpeechCase& c, std::ostream* out) { *out << c.name; }

class SpeechRouteTest : public ProgramTest, public ::testing::WithParamInterface<SpeechCase> {};

// Selecting rows announces each profile's state: through the controller
// library when one is in the working folder, else on standard output.
TEST_P(SpeechRouteTest, AnnouncesThroughLibraryOrOnStandardOutput) {
  const bool library = GetParam().library;
  write_file(profile_file(), "[Alpha]\r\nlocal_port = 7001\r\n\r\n[Beta]\r\nlocal_port = 7002\r\n\r\n");
  if (library) fs::copy_file(kSpeechFixture, folder.path() / "nvdaControllerClient32.dll");
  Program program(kProgram, folder.path());
  const unsigned long window = start(program);
  ASSERT_NE(window, 0u);
  focus(window);
  press({"Down", "Up"});
  const std::vector<std::string> texts{"Beta is stopped", "Alpha is stopped"};

  if (library) {
    std::vector<std::string> spoken;
    EXPECT_TRUE(eventually([&] {
      spoken.clear();
      for (const fixture::Call& call : fixture::read_calls(folder.path())) {
        if (call.kind == "speak") spoken.push_back(call.text);
      }
      return spoken.size() >= texts.size();
    }));
    // Each text goes to its own speech thread, so their order is not fixed.
    std::sort(spoken.begin(), spoken.end());
    EXPECT_EQ(spoken, (std::vector<std::string>{"Alpha is stopped", "Beta is stopped"}));
  } else {
    Announcements announcements(program);
    EXPECT_EQ(announcements.next(2), (std::vector<std::string>{console_line(texts[0]), console_line(texts[1])}));
  }
  EXPECT_EQ(close(program, window), 0);
  if (library) {
    EXPECT_EQ(program.out(), "");
  } else {
    EXPECT_EQ(fixture::read_calls(folder.path()), std::vector<fixture::Call>{});
  }
}

INSTANTIATE_TEST_SUITE_P(Speech, SpeechRouteTest,
                         ::testing::Values(SpeechCase{"ControllerLibrary", true},
                                           SpeechCase{"StandardOutput", false}),
                         [](const ::testing::TestParamInfo<SpeechCase>& info) {
                           return std::string(info.param.name);
                         });

// One session as its user drives it, keyboard only: add a profile whose proxy
// is microsocks and whose game host is an echo server, select it, start it,
// relay a client's bytes, stop it, edit it, start it again, delete it, close.
TEST_F(ProgramTest, KeyboardSessionThroughProxyToGameHost) {
  EchoServer game;
  Microsocks proxy("gamer", "s3cret pass");
  ASSERT_TRUE(proxy.started());
  const int local_port = free_port();
  const std::string lobby = "[Lobby]\r\nlocal_port = 7001\r\nnote = keep me\r\n\r\n";
  write_file(profile_file(), lobby);

  Program program(kProgram, folder.path());
  const unsigned long window = start(program);
  ASSERT_NE(window, 0u);
  Announcements announcements(program);
  const auto dialog = [&](const std::string& title) {
    const unsigned long shown = wait_for_window(title, program);
    EXPECT_NE(shown, 0u) << title;
    focus(shown);  // the window manager's part
    return shown;
  };

  // Add: the list has the focus; Tab twice reaches "Add New".
  focus(window);
  press({"Tab", "Tab", "Return"});
  ASSERT_NE(dialog("Add New Profile"), 0u);
  const LoopbackProfile echo{"Echo Game", local_port, game.port(), proxy.port(), "gamer", "s3cret pass", 45};
  type_into_dialog(echo);
  EXPECT_EQ(announcements.next(2), spoken({"Echo Game is stopped", "Profile Echo Game added."}));
  const std::string added = lobby + section_text(echo, "<protected>");
  EXPECT_EQ(with_password_checked(read_file(profile_file()), "s3cret"), added);

  // Select: back to the list, up to Lobby, down to the new profile.
  focus(window);
  press({"shift+Tab", "shift+Tab", "Up"});
  EXPECT_EQ(announcements.next(1), spoken({"Lobby is stopped"}));
  press({"Down"});
  EXPECT_EQ(announcements.next(1), spoken({"Echo Game is stopped"}));

  // Start from the action button, relay through the proxy, stop.
  const std::string payload = relay_payload();
  const auto start_and_relay = [&] {
    press({"Return"});
    std::vector<std::string> started = announcements.next(2);
    std::sort(started.begin(), started.end());  // window and listener speak in no fixed order
    EXPECT_EQ(started, spoken({"Echo Game bridge started.", "Echo Game is running"}));
    EXPECT_EQ(exchange(local_port, payload), payload);
    EXPECT_EQ(announcements.next(1), spoken({"Connected to Echo Game"}));
    press({"Return"});
    EXPECT_EQ(announcements.next(2), spoken({"Echo Game bridge stopped.", "Echo Game is stopped"}));
    EXPECT_FALSE(accepts_connections(local_port));
  };
  const int game_connections = game.connections();
  press({"Tab"});
  start_and_relay();
  EXPECT_EQ(game.connections(), game_connections + 1);
  EXPECT_EQ(with_password_checked(read_file(profile_file()), "s3cret"), added);

  // Edit: "Edit Selected" is two Tabs on; change the keep-alive only.
  press({"Tab", "Tab", "Return"});
  ASSERT_NE(dialog("Edit Echo Game"), 0u);
  press({"Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "ctrl+a"});
  type_text("60");
  press({"Tab", "Return"});
  EXPECT_EQ(announcements.next(2), spoken({"Echo Game is stopped", "Profile Echo Game updated."}));
  std::string edited = added;
  edited.replace(edited.find("ka_sec = 45"), 11, "ka_sec = 60");
  EXPECT_EQ(with_password_checked(read_file(profile_file()), "s3cret"), edited);

  // The edited profile still reaches the game: its password came back intact.
  focus(window);
  press({"shift+Tab", "shift+Tab"});
  start_and_relay();

  // Delete: three Tabs from the action button.
  press({"Tab", "Tab", "Tab", "Return"});
  EXPECT_EQ(announcements.next(1), spoken({"Profile Echo Game deleted."}));
  EXPECT_EQ(read_file(profile_file()), lobby);

  EXPECT_EQ(close(program, window), 0);
  EXPECT_EQ(read_file(profile_file()), lobby);
  EXPECT_EQ(announcements.all().size(), 17u) << "no announcement beyond those checked";
  // Also the sanitizers' reports, when the program is built with one.
  for (const char* fault : {"Failure in a window handler", "Sanitizer"}) {
    EXPECT_EQ(program.err().find(fault), std::string::npos) << program.err();
  }
}

// A proxy user name and password holding "%" in every form, typed into the
// dialog: the file holds each "%" doubled (inside the protected password), and
// the bridge hands microsocks exactly the typed texts, also after the profile
// is saved again unchanged from its edit form.
TEST_F(ProgramTest, TypedPercentReachesTheProxyExactly) {
  const std::string user = "ga%mer";
  const std::string password = "a%b%%c%(p_user)s";
  EchoServer game;
  Microsocks proxy(user, password);
  ASSERT_TRUE(proxy.started());
  const int local_port = free_port();
  const std::string lobby = "[Lobby]\r\nlocal_port = 7001\r\n\r\n";
  write_file(profile_file(), lobby);

  Program program(kProgram, folder.path());
  const unsigned long window = start(program);
  ASSERT_NE(window, 0u);
  Announcements announcements(program);

  focus(window);
  press({"Tab", "Tab", "Return"});
  const unsigned long add = wait_for_window("Add New Profile", program);
  ASSERT_NE(add, 0u);
  focus(add);
  const LoopbackProfile deal{"Deal 50%", local_port, game.port(), proxy.port(), user, password, 30};
  type_into_dialog(deal);
  EXPECT_EQ(announcements.next(2), spoken({"Deal 50% is stopped", "Profile Deal 50% added."}));
  LoopbackProfile in_file = deal;
  in_file.user = "ga%%mer";
  const std::string added = lobby + section_text(in_file, "<protected>");
  EXPECT_EQ(with_password_checked(read_file(profile_file()), "a%b"), added);

  const std::string payload = relay_payload();
  const auto start_and_relay = [&] {
    press({"Return"});
    std::vector<std::string> started = announcements.next(2);
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, spoken({"Deal 50% bridge started.", "Deal 50% is running"}));
    EXPECT_EQ(exchange(local_port, payload), payload);
    EXPECT_EQ(announcements.next(1), spoken({"Connected to Deal 50%"}));
    press({"Return"});
    EXPECT_EQ(announcements.next(2), spoken({"Deal 50% bridge stopped.", "Deal 50% is stopped"}));
  };
  // The new profile's row is selected; focus returns to "Add New", one step
  // after the action button.
  focus(window);
  press({"shift+Tab"});
  start_and_relay();

  // Edit, and save the form as it is shown.
  press({"Tab", "Tab", "Return"});
  const unsigned long edit = wait_for_window("Edit Deal 50%", program);
  ASSERT_NE(edit, 0u);
  focus(edit);
  press({"Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Return"});
  EXPECT_EQ(announcements.next(2), spoken({"Deal 50% is stopped", "Profile Deal 50% updated."}));
  EXPECT_EQ(with_password_checked(read_file(profile_file()), "a%b"), added);

  focus(window);
  press({"shift+Tab", "shift+Tab"});
  start_and_relay();
  EXPECT_EQ(game.connections(), 2);

  EXPECT_EQ(close(program, window), 0);
  for (const char* fault : {"Failure in a window handler", "Sanitizer"}) {
    EXPECT_EQ(program.err().find(fault), std::string::npos) << program.err();
  }
}

}  // namespace
}  // namespace e2e
