// What the program-level tests need around the real `vantrel` binary: a
// temporary working folder, the program as a child process with its standard
// streams caught in files, keyboard input and window look-ups through xdotool,
// screenshots through ImageMagick, and the loopback servers a bridge talks to
// (an echo server as the game host, microsocks as the SOCKS5 proxy).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& file);
void write_file(const fs::path& file, const std::string& bytes);

// The names in a folder, sorted.
std::vector<std::string> folder_listing(const fs::path& folder);

// The profile file's text with its stored password replaced by
// "<protected>", once the password is checked (as a test expectation) to be
// stored protected and without `plain` in it.
std::string with_password_checked(std::string file, const std::string& plain);

// Polls `done` until it holds or `limit` has passed; the result of the last poll.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s);

class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct CommandResult {
  int exit_code = -1;
  std::string out;
};

// Runs a command found on PATH and collects its standard output.
CommandResult run_command(const std::vector<std::string>& argv);

// The program under test, started by `command` (its path and arguments) in
// `folder`. Its standard output and error go to files of its own (read with
// out() and err()), or, with Streams::Closed, it starts with all three
// standard streams closed, or, with Streams::OutputReaderGone, its standard
// output is a pipe whose reading end is already closed.
class Program {
 public:
  enum class Streams { Files, Closed, OutputReaderGone };
  Program(const std::vector<std::string>& command, const fs::path& folder, Streams streams = Streams::Files);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // The exit code once the process has ended (128 + signal for a signal), or
  // nullopt when it is still running after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 30s);
  std::string out() const { return read_file(logs_.path() / "stdout"); }
  std::string err() const { return read_file(logs_.path() / "stderr"); }

 private:
  bool reap(bool block);

  TempFolder logs_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

// Visible top-level windows whose title is exactly `title`.
std::vector<unsigned long> windows_titled(const std::string& title);
// The window titled `title` once it is shown, or 0 when it is not within
// `limit` or `program` ends first.
unsigned long wait_for_window(const std::string& title, Program& program, std::chrono::milliseconds limit = 30s);
// Gives `window` the keyboard focus, as a window manager would on activation.
void focus(unsigned long window);
// Presses keys by their X names ("Tab", "shift+Tab", "Return", "ctrl+a").
void press(const std::vector<std::string>& keys);
// Types `text` into the window that has the focus.
void type_text(const std::string& text);
// Writes a PNG of `window` once it stopped changing, without time stamps, so
// equal pictures are equal files.
void screenshot(unsigned long window, const fs::path& png);

// The announcement as the program writes it when no controller library is loaded.
std::string console_line(const std::string& text);

// The announcements of `texts`, as console_line gives each.
std::vector<std::string> spoken(std::initializer_list<std::string> texts);

// A client's bytes for a relay: a text line, then every byte value, so a
// text-mode or code-page conversion anywhere shows.
std::string relay_payload();

// A profile whose game host and proxy are on 127.0.0.1.
struct LoopbackProfile {
  std::string name;
  int local_port = 0;
  int game_port = 0;
  int proxy_port = 0;
  std::string user;
  std::string password;
  int ka_sec = 0;
};

// Types `profile` into the profile dialog that has the focus, field by
// field in the dialog's order, and presses its save button.
void type_into_dialog(const LoopbackProfile& profile);

// The profile's section as the program writes it, with `stored_password`
// as the p_pass value.
std::string section_text(const LoopbackProfile& profile, const std::string& stored_password);

// The lines of the program's standard output, read as they come, without
// their line end (LF, or CR LF from a Windows program).
class Announcements {
 public:
  explicit Announcements(Program& program) : program_(program) {}
  // The next `count` lines, once they are all there; fewer when they never come.
  std::vector<std::string> next(std::size_t count);
  // Every line seen so far.
  std::vector<std::string> all() const;

 private:
  Program& program_;
  std::size_t read_ = 0;
};

// A free TCP port on 127.0.0.1, as the system picks one.
int free_port();

// Connects to 127.0.0.1:`port`, sends `bytes`, and reads until as many bytes
// came back or the peer closed; nullopt when no connection could be made.
std::optional<std::string> exchange(int port, const std::string& bytes);
bool accepts_connections(int port);

// The game host: echoes every byte of every connection back.
class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;
  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  void accept_loop();

  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<int> clients_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// microsocks on 127.0.0.1, asking for a user name and a password.
class Microsocks {
 public:
  Microsocks(const std::string& user, const std::string& password);
  ~Microsocks();
  Microsocks(const Microsocks&) = delete;
  Microsocks& operator=(const Microsocks&) = delete;
  int port() const { return port_; }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace e2e
