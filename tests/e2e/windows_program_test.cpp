// The Windows program, vantrel.exe, under wine on a private X server, started
// in a temporary working folder: the window opens and lists the profile file,
// a malformed file ends it with exit code 1 and a spoken sentence, a bridge started from the window
// relays a client's bytes through microsocks to an echo server with the
// keep-alive the profile asks for on both of its sockets, the profile dialog
// is dismissed without saving, a profile name longer than the toolkit's text
// buffers works throughout, arrow keys in the list go on from the row a
// command selected again, and closing the window ends it with 0. What the
// window shows is read by window_probe.exe, a small Windows program that reads
// the list view, the buttons and the text fields through the system's own
// messages; the keep-alive settings are read from the kernel's side of wine's
// sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/x_window.h"
#include "app/xvfb_environment.h"
#include "harness.h"
#include "speech/fixture_calls.h"
#include "../support/unique_fd.h"

#if !defined(VANTREL_WINE) || !defined(VANTREL_WINESERVER) || !defined(VANTREL_WINEPREFIX) || \
    !defined(VANTREL_WINDOWS_EXE) || !defined(VANTREL_WINDOWS_PROBE) || !defined(VANTREL_WINDOWS_LAUNCHER) || \
    !defined(VANTREL_DOCS_DIR) || !defined(VANTREL_WINDOWS_SPEECH_FIXTURE)
#error "the wine loader, wine server and prefix, vantrel.exe, the two helpers, the controller library fixture and the docs folder must be given"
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
  std::vector<std::string> edits;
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
    if (kind == "edit") contents.edits.push_back(cells.empty() ? "" : cells.front());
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
const std::vector<std::vector<std::string>> kTwoProfilesRows{{"Lobby EU", "Stopped", "7000"},
                                                             {"Arena", "Stopped", "7100"}};

TEST_F(WindowsProgramTest, ListsTheProfileFileAndEndsWithZeroWhenClosed) {
  write_file(profile_file(), kTwoProfiles);
  MapWatcher watcher(display());
  Program program(kProgram, folder.path());
  const unsigned long window = start(program);
  ASSERT_NE(window, 0u);
  EXPECT_TRUE(watcher.saw_window_shown());

  // In the file's order, which is not the names' order, with every column.
  std::optional<WindowContents> shown;
  EXPECT_TRUE(eventually([&] {
    shown = probe("Quillmoor");
    return shown && shown->rows.size() == 2;
  }, 60s));
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->rows, kTwoProfilesRows);
  EXPECT_EQ(shown->buttons,
            (std::vector<std::string>{"Select a game from list", "Add New", "Edit Selected", "Delete"}));
  screenshot(window, kDocs / "windows-main-window.png");

  EXPECT_EQ(close(program, window), 0);
  EXPECT_EQ(read_file(profile_file()), kTwoProfiles);
  EXPECT_EQ(folder_listing(folder.path()), std::vector<std::string>{"multi_config.ini"});
}

const std::string kMalformed = "[A]\r\nlocal_port = 1\r\nremote_host\r\n";
const std::string kMalformedSpoken =
    "Vantrel cannot start: multi_config.ini, line 3: neither a section header nor a key line.";

// The report on standard error, and the sentence spoken: without a controller
// library, as the console line on standard output.
TEST_F(WindowsProgramTest, MalformedProfileFileEndsWithOneAndNoWindow) {
  write_file(profile_file(), kMalformed);
  MapWatcher watcher(display());
  ASSERT_TRUE(watcher.watching());
  Program program(kProgram, folder.path());
  EXPECT_EQ(program.wait_exit(120s), 1);
  EXPECT_FALSE(watcher.saw_window_shown());
  const std::string report = program.err();
  EXPECT_NE(report.find("Start-up failed"), std::string::npos) << report;
  EXPECT_NE(report.find("line 3"), std::string::npos) << report;
  EXPECT_EQ(read_file(profile_file()), kMalformed);
  EXPECT_EQ(program.out(), console_line(kMalformedSpoken) + "\r\n");
}

// Started from the desktop, with no console and no standard handles, the
// user hears the failure through the controller library before the process
// ends.
TEST_F(WindowsProgramTest, MalformedProfileFileIsSpokenThroughTheControllerLibrary) {
  write_file(profile_file(), kMalformed);
  fs::copy_file(VANTREL_WINDOWS_SPEECH_FIXTURE, folder.path() / "nvdaControllerClient32.dll");
  Program program(kProgramWithoutStreams, folder.path());
  EXPECT_EQ(program.wait_exit(120s), 1);
  std::vector<std::string> spoken;
  for (const fixture::Call& call : fixture::read_calls(folder.path())) {
    if (call.kind == "speak") spoken.push_back(call.text);
  }
  EXPECT_EQ(spoken, std::vector<std::string>{kMalformedSpoken});
  EXPECT_EQ(read_file(profile_file()), kMalformed);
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
  EXPECT_EQ(shown->rows, (std::vector<std::vector<std::string>>{{"Echo Game", "RUNNING", std::to_string(local_port)}}));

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

using Descriptor = test_support::UniqueFd;

// A client connection to 127.0.0.1:`port` that stays open for as long as
// the object lives, so the relay's sockets can be looked at meanwhile.
class HeldConnection {
 public:
  explicit HeldConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{10, 0};
    connected_ = fd_ && ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                 ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0;
  }
  bool connected() const { return connected_; }

  // Sends `bytes` and reads as many back.
  std::string echo(const std::string& bytes) {
    if (::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) return {};
    std::string back;
    char buffer[4096];
    while (back.size() < bytes.size()) {
      const ssize_t got = ::recv(fd_.get(), buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      back.append(buffer, static_cast<std::size_t>(got));
    }
    return back;
  }

 private:
  Descriptor fd_;
  bool connected_ = false;
};

// Socket inodes of the established IPv4 TCP connections on this host whose
// local and remote ports satisfy `match`.
std::vector<unsigned long> established_sockets(const std::function<bool(int local, int remote)>& match) {
  std::vector<unsigned long> inodes;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    const auto port_of = [](const std::string& address) {
      return static_cast<int>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
    };
    if (state == "01" && match(port_of(local), port_of(remote))) inodes.push_back(inode);
  }
  return inodes;
}

// A descriptor in this process for the socket `inode`, taken from any
// process that holds it: wine keeps its sockets both in the program and in
// the wine server. Invalid when no process holds it or none lets it be taken.
Descriptor socket_by_inode(unsigned long inode) {
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  for (const auto& process : fs::directory_iterator("/proc")) {
    const std::string pid_text = process.path().filename().string();
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(process.path() / "fd", error)) {
      std::error_code unreadable;
      if (fs::read_symlink(entry.path(), unreadable).string() != wanted) continue;
      const Descriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, std::stoi(pid_text), 0)));
      if (!pidfd) continue;
      Descriptor copy(static_cast<int>(
          ::syscall(SYS_pidfd_getfd, pidfd.get(), std::stoi(entry.path().filename().string()), 0)));
      if (copy) return copy;
    }
  }
  return Descriptor();
}

// A socket's keep-alive settings as the kernel applies them.
struct KeepAlive {
  int enabled = -1;
  int idle_seconds = -1;
  int interval_seconds = -1;
  bool operator==(const KeepAlive&) const = default;
};

void PrintTo(const KeepAlive& k, std::ostream* out) {
  *out << "{SO_KEEPALIVE " << k.enabled << ", TCP_KEEPIDLE " << k.idle_seconds << " s, TCP_KEEPINTVL "
       << k.interval_seconds << " s}";
}

std::optional<KeepAlive> keepalive_of(unsigned long inode) {
  const Descriptor socket = socket_by_inode(inode);
  if (!socket) return std::nullopt;
  KeepAlive settings;
  const auto read = [&](int level, int option, int& value) {
    socklen_t size = sizeof value;
    return ::getsockopt(socket.get(), level, option, &value, &size) == 0;
  };
  if (!read(SOL_SOCKET, SO_KEEPALIVE, settings.enabled) || !read(IPPROTO_TCP, TCP_KEEPIDLE, settings.idle_seconds) ||
      !read(IPPROTO_TCP, TCP_KEEPINTVL, settings.interval_seconds)) {
    return std::nullopt;
  }
  return settings;
}

struct KeepAliveCase {
  const char* name;
  std::optional<int> ka_sec;  // none: the profile has no ka_sec key
  int idle_seconds;
};

void PrintTo(const KeepAliveCase& c, std::ostream* out) { *out << c.name; }

class WindowsKeepAliveTest : public WindowsProgramTest, public ::testing::WithParamInterface<KeepAliveCase> {};

// Both sockets of a relayed connection, the client's accepted one and the one
// towards the proxy, probe after the profile's idle time (30 s without a
// ka_sec key) every 5 s. The system takes the two in milliseconds: a build
// that handed it seconds would leave about a second for both.
TEST_P(WindowsKeepAliveTest, BothRelayedSocketsGetTheProfilesKeepAlive) {
  const KeepAliveCase& c = GetParam();
  EchoServer game;
  Microsocks proxy("gamer", "s3cret pass");
  ASSERT_TRUE(proxy.started());
  const int local_port = free_port();
  const LoopbackProfile echo{"Echo Game", local_port, game.port(), proxy.port(), "gamer", "s3cret pass",
                             c.ka_sec.value_or(0)};
  std::string file = section_text(echo, "s3cret pass");
  if (!c.ka_sec) file.erase(file.find("ka_sec = "), std::string("ka_sec = 0\r\n").size());
  write_file(profile_file(), file);
  Program program(kProgram, folder.path());
  const unsigned long window = start(program);
  ASSERT_NE(window, 0u);
  Announcements announcements(program);

  focus(window);
  press({"Down"});
  EXPECT_EQ(announcements.next(1), spoken({"Echo Game is stopped"}));
  press({"Tab", "Return"});
  EXPECT_EQ(announcements.next(2).size(), 2u);
  HeldConnection client(local_port);
  ASSERT_TRUE(client.connected());
  const std::string payload = relay_payload();
  EXPECT_EQ(client.echo(payload), payload);
  EXPECT_EQ(announcements.next(1), spoken({"Connected to Echo Game"}));

  const std::vector<unsigned long> accepted =
      established_sockets([&](int local, int) { return local == local_port; });
  const std::vector<unsigned long> towards_proxy =
      established_sockets([&](int, int remote) { return remote == proxy.port(); });
  ASSERT_EQ(accepted.size(), 1u);
  ASSERT_EQ(towards_proxy.size(), 1u);
  const KeepAlive expected{1, c.idle_seconds, 5};
  EXPECT_EQ(keepalive_of(accepted.front()), expected) << "the client's socket";
  EXPECT_EQ(keepalive_of(towards_proxy.front()), expected) << "the socket towards the proxy";

  EXPECT_EQ(close(program, window), 0);
}

INSTANTIATE_TEST_SUITE_P(Relay, WindowsKeepAliveTest,
                         ::testing::Values(KeepAliveCase{"WithoutKaSec", std::nullopt, 30},
                                           KeepAliveCase{"OwnKaSec", 7, 7}),
                         [](const ::testing::TestParamInfo<KeepAliveCase>& info) {
                           return std::string(info.param.name);
                         });

enum class Dismiss { Escape, CloseBox };

struct DismissCase {
  const char* name;
  bool edit;  // else the add dialog
  Dismiss how;
};

void PrintTo(const DismissCase& c, std::ostream* out) { *out << c.name; }

class WindowsDialogDismissTest : public WindowsProgramTest, public ::testing::WithParamInterface<DismissCase> {};

// A changed form left with Escape or the close box saves nothing: the dialog
// goes, the list and the file stay as they were, and no command is announced.
TEST_P(WindowsDialogDismissTest, LeavesProfilesUnchanged) {
  const DismissCase& c = GetParam();
  write_file(profile_file(), kTwoProfiles);
  Program program(kProgram, folder.path());
  const unsigned long window = start(program);
  ASSERT_NE(window, 0u);
  Announcements announcements(program);

  focus(window);
  std::string title;
  if (c.edit) {
    press({"Down"});  // the first row
    EXPECT_EQ(announcements.next(1), spoken({"Lobby EU is stopped"}));
    press({"Tab", "Tab", "Tab", "Return"});
    title = "Edit Lobby EU";
  } else {
    press({"Tab", "Tab", "Return"});
    title = "Add New Profile";
  }
  const unsigned long dialog = wait_for_window(title, program, 60s);
  ASSERT_NE(dialog, 0u);
  focus(dialog);
  press({"ctrl+a"});
  type_text("Changed");  // the name field has the focus
  std::optional<WindowContents> form;
  EXPECT_TRUE(eventually([&] {
    form = probe(title);
    return form && !form->edits.empty() && form->edits.front() == "Changed";
  }, 30s));

  if (c.how == Dismiss::Escape) {
    press({"Escape"});
  } else {
    EXPECT_TRUE(send_delete_window(display(), dialog));
  }
  EXPECT_TRUE(eventually([&] { return windows_titled(title).empty(); }, 30s)) << "the dialog stays open";
  std::optional<WindowContents> shown = probe("Quillmoor");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->rows, kTwoProfilesRows);

  EXPECT_EQ(close(program, window), 0);
  EXPECT_EQ(read_file(profile_file()), kTwoProfiles);
  for (const std::string& line : announcements.all()) {
    EXPECT_EQ(line.find("Profile "), std::string::npos) << "no profile command ran: " << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Dialog, WindowsDialogDismissTest,
                         ::testing::Values(DismissCase{"AddEscape", false, Dismiss::Escape},
                                           DismissCase{"AddCloseBox", false, Dismiss::CloseBox},
                                           DismissCase{"EditEscape", true, Dismiss::Escape},
                                           DismissCase{"EditCloseBox", true, Dismiss::CloseBox}),
                         [](const ::testing::TestParamInfo<DismissCase>& info) {
                           return std::string(info.param.name);
                         });

enum class Command { Start, Stop, Edit };

struct ListFocusCase {
  const char* name;
  Command command;
};

void PrintTo(const ListFocusCase& c, std::ostream* out) { *out << c.name; }

class WindowsListFocusTest : public WindowsProgramTest, public ::testing::WithParamInterface<ListFocusCase> {};

// The command redraws the list and selects the third row again; back in the
// list, Down selects the fourth. The native list view keeps its focused row
// apart from the selection and loses it when the rows are redrawn: a row
// selected again without being focused sends Down on from the top.
TEST_P(WindowsListFocusTest, DownGoesOnFromTheRowSelectedAgain) {
  const ListFocusCase& c = GetParam();
  std::string file;
  for (const char* name : {"Alpha", "Bravo", "Charlie", "Delta"}) {
    file += std::string("[") + name + "]\r\nlocal_port = " + std::to_string(free_port()) +
            "\r\nremote_host = 127.0.0.1\r\nremote_port = 4000\r\n\r\n";
  }
  write_file(profile_file(), file);
  Program program(kProgram, folder.path());
  const unsigned long window = start(program);
  ASSERT_NE(window, 0u);
  Announcements announcements(program);

  focus(window);
  press({"Down", "Down", "Down"});
  ASSERT_EQ(announcements.next(3), spoken({"Alpha is stopped", "Bravo is stopped", "Charlie is stopped"}));
  const auto start_bridge = [&] {
    press({"Tab", "Return"});
    std::vector<std::string> started = announcements.next(2);
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, spoken({"Charlie bridge started.", "Charlie is running"}));
  };
  switch (c.command) {
    case Command::Start:
      start_bridge();
      press({"shift+Tab"});
      break;
    case Command::Stop:
      start_bridge();
      press({"Return"});
      ASSERT_EQ(announcements.next(2), spoken({"Charlie bridge stopped.", "Charlie is stopped"}));
      press({"shift+Tab"});
      break;
    case Command::Edit: {
      press({"Tab", "Tab", "Tab", "Return"});
      const unsigned long edit = wait_for_window("Edit Charlie", program, 60s);
      ASSERT_NE(edit, 0u);
      focus(edit);
      press({"Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Return"});  // save as shown
      ASSERT_EQ(announcements.next(2), spoken({"Charlie is stopped", "Profile Charlie updated."}));
      focus(window);
      press({"shift+Tab", "shift+Tab", "shift+Tab"});  // from "Edit Selected" back to the list
      break;
    }
  }

  press({"Down"});
  EXPECT_EQ(announcements.next(1), spoken({"Delta is stopped"}));

  EXPECT_EQ(close(program, window), 0);
  EXPECT_EQ(program.err().find("Failure in a window handler"), std::string::npos) << program.err();
}

INSTANTIATE_TEST_SUITE_P(List, WindowsListFocusTest,
                         ::testing::Values(ListFocusCase{"AfterStart", Command::Start},
                                           ListFocusCase{"AfterStop", Command::Stop},
                                           ListFocusCase{"AfterEdit", Command::Edit}),
                         [](const ::testing::TestParamInfo<ListFocusCase>& info) {
                           return std::string(info.param.name);
                         });

// A 600-character name: longer than the toolkit's buffer for reading an item
// back, so each command must use the name the window put into the row, not
// what the list view returns. Its end tells a cut name from the whole one.
TEST_F(WindowsProgramTest, ProfileWithLongNameStartsEditsAndDeletes) {
  std::string name = "Long Road ";
  while (name.size() < 596) name += "abcdefghij";
  name.resize(596);
  name += " End";
  ASSERT_EQ(name.size(), 600u);

  EchoServer game;
  Microsocks proxy("gamer", "s3cret pass");
  ASSERT_TRUE(proxy.started());
  const int local_port = free_port();
  const std::string lobby = "[Lobby]\r\nlocal_port = 7001\r\n\r\n";
  const LoopbackProfile long_named{name, local_port, game.port(), proxy.port(), "gamer", "s3cret pass", 30};
  write_file(profile_file(), lobby + section_text(long_named, "s3cret pass"));
  Program program(kProgram, folder.path());
  const unsigned long window = start(program);
  ASSERT_NE(window, 0u);
  Announcements announcements(program);

  // Start from the action button, relay, stop.
  focus(window);
  press({"Down", "Down"});
  EXPECT_EQ(announcements.next(2), spoken({"Lobby is stopped", name + " is stopped"}));
  press({"Tab", "Return"});
  std::vector<std::string> started = announcements.next(2);
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, spoken({name + " bridge started.", name + " is running"}));
  std::optional<WindowContents> shown = probe("Quillmoor");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->rows, (std::vector<std::vector<std::string>>{
                             {"Lobby", "Stopped", "7001"}, {name, "RUNNING", std::to_string(local_port)}}));
  EXPECT_EQ(shown->buttons.at(0), "Stop " + name);
  const std::string payload = relay_payload();
  EXPECT_EQ(e2e::exchange(local_port, payload), payload);
  EXPECT_EQ(announcements.next(1), spoken({"Connected to " + name}));
  press({"Return"});
  EXPECT_EQ(announcements.next(2), spoken({name + " bridge stopped.", name + " is stopped"}));

  // Edit shows the whole name; Escape leaves it.
  press({"Tab", "Tab", "Return"});
  const unsigned long edit = wait_for_window("Edit " + name, program, 60s);
  ASSERT_NE(edit, 0u);
  std::optional<WindowContents> form = probe("Edit " + name);
  ASSERT_TRUE(form);
  ASSERT_FALSE(form->edits.empty());
  EXPECT_EQ(form->edits.front(), name);
  focus(edit);
  press({"Escape"});
  EXPECT_TRUE(eventually([&] { return windows_titled("Edit " + name).empty(); }, 30s));

  // Delete, one Tab on from "Edit Selected".
  focus(window);
  press({"Tab", "Return"});
  EXPECT_EQ(announcements.next(1), spoken({"Profile " + name + " deleted."}));
  EXPECT_EQ(read_file(profile_file()), lobby);
  shown = probe("Quillmoor");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->rows, (std::vector<std::vector<std::string>>{{"Lobby", "Stopped", "7001"}}));

  EXPECT_EQ(close(program, window), 0);
  EXPECT_EQ(program.err().find("Failure in a window handler"), std::string::npos) << program.err();
}

}  // namespace
}  // namespace e2e
