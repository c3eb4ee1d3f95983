// The Windows program, vantrel.exe, under wine on a private X server, started
// in a temporary working folder: the window opens and lists the profile file,
// a malformed file ends it with exit code 1, a bridge started from the window
// relays a client's bytes through microsocks to an echo server, and closing
// the window ends it with 0. What the window shows is read by window_probe.exe,
// a small Windows program that reads the list view and the buttons through
// the system's own messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/x_window.h"
#include "app/xvfb_environment.h"
#include "harness.h"

#if !defined(VANTREL_WINE) || !defined(VANTREL_WINESERVER) || !defined(VANTREL_WINEPREFIX) || \
    !defined(VANTREL_WINDOWS_EXE) || !defined(VANTREL_WINDOWS_PROBE) || !defined(VANTREL_WINDOWS_LAUNCHER) || \
    !defined(VANTREL_DOCS_DIR)
#error "the wine loader, wine server and prefix, vantrel.exe, the two helpers and the docs folder must be given"
#endif

namespace e2e {
namespace {

const fs::path kDocs = VANTREL_DOCS_DIR;
const std::vector<std::string> kProgram{VANTREL_WINE, VANTREL_WINDOWS_EXE};

// A Linux path as wine's drive Z: shows it.
std::string windows_path(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return "Z:" + path;
}

// The program started as the desktop shell starts it: no standard handles.
const std::vector<std::string> kProgramWithoutStreams{VANTREL_WINE, VANTREL_WINDOWS_LAUNCHER,
                                                      windows_path(VANTREL_WINDOWS_EXE)};

// Wine for every process started here, quiet, in the build folder's prefix,
// with its server ended before the X server goes so no wine process outlives
// the tests.
class WineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("WINEPREFIX", VANTREL_WINEPREFIX, 1);
    ::setenv("WINEDEBUG", "-all", 1);
    ::setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
    // A server left from a run without a display would keep its desktop
    // process there; the program needs one on this X server.
    stop_server();
  }
  void TearDown() override { stop_server(); }

 private:
  static void stop_server() { run_command({VANTREL_WINESERVER, "-k"}); }
};

[[maybe_unused]] auto* const xvfb = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);
[[maybe_unused]] auto* const wine = ::testing::AddGlobalTestEnvironment(new WineEnvironment);

std::string display() { return std::getenv("DISPLAY"); }

// What window_probe.exe read off the window titled `title`.
struct WindowContents {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> buttons;
};

std::optional<WindowContents> probe(const std::string& title) {
  const CommandResult result = run_command({VANTREL_WINE, VANTREL_WINDOWS_PROBE, title});
  if (result.exit_code != 0) return std::nullopt;
  WindowContents contents;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> cells;
    std::istringstream fields(line);
    for (std::string cell; std::getline(fields, cell, '\t');) cells.push_back(cell);
    if (cells.empty()) continue;
    const std::string kind = cells.front();
    cells.erase(cells.begin());
    if (kind == "row") contents.rows.push_back(cells);
    if (kind == "button" && !cells.empty()) contents.buttons.push_back(cells.front());
  }
  return contents;
}

class WindowsProgramTest : public ::testing::Test {
 protected:
  fs::path profile_file() const { return folder.path() / "multi_config.ini"; }

  unsigned long start(Program& program) {
    const unsigned long window = wait_for_window("Quillmoor", program, 120s);
    EXPECT_NE(window, 0u) << "no main window; standard error:\n" << program.err();
    return window;
  }

  std::optional<int> close(Program& program, unsigned long window) {
    EXPECT_TRUE(send_delete_window(display(), window));
    return program.wait_exit(60s);
  }

  TempFolder folder;
};

const std::string kTwoProfiles =
    "[Lobby EU]\r\n"
    "local_port = 7000\r\n"
    "remote_host = eu.lobby.example\r\n"
    "remote_port = 4000\r\n"
    "\r\n"
    "[Arena]\r\n"
    "local_port = 7100\r\n"
    "remote_host = arena.example\r\n"
    "remote_port = 4100\r\n"
    "p_host = 10.1.1.1\r\n"
    "\r\n";

TEST_F(WindowsProgramTest, ListsTheProfileFileAndEndsWithZeroWhenClosed) {
  write_file(profile_file(), kTwoProfiles);
  MapWatcher watcher(display());
  Program program(kProgram, folder.path());
  const unsigned long window = start(program);
  ASSERT_NE(window, 0u);
  EXPECT_TRUE(watcher.saw_window_shown());

  std::optional<WindowContents> shown;
  EXPECT_TRUE(eventually([&] {
    shown = probe("Quillmoor");
    return shown && shown->rows.size() == 2;
  }, 60s));
  ASSERT_TRUE(shown);
  ASSERT_EQ(shown->rows.size(), 2u);
  std::vector<std::string> names{shown->rows[0].at(0), shown->rows[1].at(0)};
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Arena", "Lobby EU"}));
  EXPECT_EQ(shown->buttons,
            (std::vector<std::string>{"Select a game from list", "Add New", "Edit Selected", "Delete"}));
  screenshot(window, kDocs / "windows-main-window.png");

  EXPECT_EQ(close(program, window), 0);
  EXPECT_EQ(read_file(profile_file()), kTwoProfiles);
  EXPECT_EQ(folder_listing(folder.path()), std::vector<std::string>{"multi_config.ini"});
}

TEST_F(WindowsProgramTest, MalformedProfileFileEndsWithOneAndNoWindow) {
  const std::string malformed = "[A]\r\nlocal_port = 1\r\nremote_host\r\n";
  write_file(profile_file(), malformed);
  MapWatcher watcher(display());
  ASSERT_TRUE(watcher.watching());
  Program program(kProgram, folder.path());
  EXPECT_EQ(program.wait_exit(120s), 1);
  EXPECT_FALSE(watcher.saw_window_shown());
  const std::string report = program.err();
  EXPECT_NE(report.find("Start-up failed"), std::string::npos) << report;
  EXPECT_NE(report.find("line 3"), std::string::npos) << report;
  EXPECT_EQ(read_file(profile_file()), malformed);
}

// Started from the desktop a windowed program has no standard handles: the
// program still runs its handlers (a delete, whose announcement goes nowhere)
// and ends normally.
TEST_F(WindowsProgramTest, RunsWithoutStandardHandles) {
  write_file(profile_file(), "[Alpha]\r\nlocal_port = 7001\r\n\r\n[Beta]\r\nlocal_port = 7002\r\n\r\n");
  Program program(kProgramWithoutStreams, folder.path());
  const unsigned long window = start(program);
  ASSERT_NE(window, 0u);
  focus(window);
  press({"Down", "Tab", "Tab", "Tab", "Tab", "Return"});  // the first row, then Delete
  EXPECT_TRUE(eventually([&] { return read_file(profile_file()) == "[Beta]\r\nlocal_port = 7002\r\n\r\n"; }))
      << read_file(profile_file());
  EXPECT_EQ(close(program, window), 0);
  EXPECT_EQ(program.out(), "");
  EXPECT_EQ(program.err(), "");
}

// A profile as an older file holds it (the password in clear), started from
// the action button by keyboard; a client's bytes go through the proxy to the
// game host and back; stopping closes the port.
TEST_F(WindowsProgramTest, BridgeStartedFromTheWindowRelaysThroughTheProxy) {
  EchoServer game;
  Microsocks proxy("gamer", "s3cret pass");
  ASSERT_TRUE(proxy.started());
  const int local_port = free_port();
  const LoopbackProfile echo{"Echo Game", local_port, game.port(), proxy.port(), "gamer", "s3cret pass", 30};
  const std::string file = section_text(echo, "s3cret pass");
  write_file(profile_file(), file);
  Program program(kProgram, folder.path());
  const unsigned long window = start(program);
  ASSERT_NE(window, 0u);
  Announcements announcements(program);

  focus(window);
  press({"Down"});
  EXPECT_EQ(announcements.next(1), spoken({"Echo Game is stopped"}));
  press({"Tab", "Return"});
  std::vector<std::string> started = announcements.next(2);
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, spoken({"Echo Game bridge started.", "Echo Game is running"}));
  std::optional<WindowContents> shown = probe("Quillmoor");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->buttons.at(0), "Stop Echo Game");

  const std::string payload = relay_payload();
  EXPECT_EQ(e2e::exchange(local_port, payload), payload);
  EXPECT_EQ(announcements.next(1), spoken({"Connected to Echo Game"}));

  press({"Return"});
  EXPECT_EQ(announcements.next(2), spoken({"Echo Game bridge stopped.", "Echo Game is stopped"}));
  EXPECT_TRUE(eventually([&] { return !accepts_connections(local_port); }));

  EXPECT_EQ(close(program, window), 0);
  EXPECT_EQ(read_file(profile_file()), file);
  const std::string out = program.out();
  std::size_t crlf = 0;
  for (std::size_t at = out.find("\r\n"); at != std::string::npos; at = out.find("\r\n", at + 2)) ++crlf;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 6);
  EXPECT_EQ(crlf, 6u) << "Windows text lines end with CR LF";
  EXPECT_EQ(program.err().find("Failure in a window handler"), std::string::npos) << program.err();
}

// A profile added through the dialog by keyboard is saved with its password
// protected by the user's data protection, and the bridge started from it
// reaches the game host through a proxy that checks that password.
TEST_F(WindowsProgramTest, ProfileAddedInTheDialogKeepsItsPasswordProtectedAndRelays) {
  EchoServer game;
  Microsocks proxy("gamer", "s3cret pass");
  ASSERT_TRUE(proxy.started());
  const int local_port = free_port();
  Program program(kProgram, folder.path());
  const unsigned long window = start(program);
  ASSERT_NE(window, 0u);
  Announcements announcements(program);

  focus(window);
  press({"Tab", "Tab", "Return"});  // from the list to "Add New"
  const unsigned long dialog = wait_for_window("Add New Profile", program, 60s);
  ASSERT_NE(dialog, 0u);
  focus(dialog);
  const LoopbackProfile echo{"Echo Game", local_port, game.port(), proxy.port(), "gamer", "s3cret pass", 45};
  type_into_dialog(echo);
  EXPECT_EQ(announcements.next(2), spoken({"Echo Game is stopped", "Profile Echo Game added."}));

  const std::string saved = read_file(profile_file());
  EXPECT_EQ(with_password_checked(saved, "s3cret"), section_text(echo, "<protected>"));

  focus(window);
  press({"shift+Tab", "shift+Tab", "Tab"});  // back to the list, then the action button
  press({"Return"});
  std::vector<std::string> started = announcements.next(2);
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, spoken({"Echo Game bridge started.", "Echo Game is running"}));
  const std::string payload = relay_payload();
  EXPECT_EQ(e2e::exchange(local_port, payload), payload);
  EXPECT_EQ(announcements.next(1), spoken({"Connected to Echo Game"}));

  EXPECT_EQ(close(program, window), 0);
  EXPECT_EQ(read_file(profile_file()), saved);
}

}  // namespace
}  // namespace e2e
