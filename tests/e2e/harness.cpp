// Child processes, xdotool and ImageMagick calls, and loopback servers for the
// program-level tests. Every wait is bounded; every process and socket made
// here is ended by its owner's destructor.
#include "harness.h"

#include <gtest/gtest.h>

#include "../support/port_candidates.h"
#include "../support/unique_fd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#if !defined(VANTREL_TOOLKIT_TSAN_SUPPRESSIONS)
#error "VANTREL_TOOLKIT_TSAN_SUPPRESSIONS must be defined"
#endif

namespace e2e {

namespace {

using Fd = test_support::UniqueFd;

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Reads back the port a socket is bound to, as needed for a listener bound to port 0; 0 when
// getsockname fails.
int bound_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

// Returns an empty Fd on any socket or connect failure. The ten-second send and receive limits
// keep a silent peer from stalling a test forever; a receive that runs out returns an error.
Fd connect_to(int port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Fd();
  const sockaddr_in address = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return Fd();
  timeval limit{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

// Sends until every byte is gone, resuming after partial sends and EINTR. MSG_NOSIGNAL makes a
// closed peer an error return rather than SIGPIPE in this process; a zero-byte send counts as
// failure.
bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// Forks and runs `argv` (found on PATH) in `folder`; the child's standard
// streams go to the given descriptors, or are closed where -1. SIGPIPE is at
// its default in the child, as a desktop starts a program, whatever this
// process does with it.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& folder, int in, int out, int err,
            const std::vector<std::string>& environment = {}) {
  // The pointer arrays are built before fork and point into argv and environment, which stay alive
  // until exec in the child.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (const std::string& entry : environment) env.push_back(const_cast<char*>(entry.c_str()));
  env.push_back(nullptr);
  // An empty environment means the child inherits this process's environment.
  char** const envp = environment.empty() ? environ : env.data();
  const pid_t pid = ::fork();
  // The parent gets the child's pid here, or -1 when fork fails.
  if (pid != 0) return pid;
  // Exit codes 126 and 127 tell a failed chdir from a failed exec.
  if (!folder.empty() && ::chdir(folder.c_str()) != 0) ::_exit(126);
  ::signal(SIGPIPE, SIG_DFL);
  const int wanted[3] = {in, out, err};
  // dup2 gives the target a copy without close-on-exec, so it survives exec while the O_CLOEXEC
  // originals are closed; a descriptor already at its target is left alone.
  for (int target = 0; target < 3; ++target) {
    if (wanted[target] < 0) {
      ::close(target);
    } else if (wanted[target] != target) {
      ::dup2(wanted[target], target);
    }
  }
  ::execvpe(args[0], args.data(), envp);
  ::_exit(127);
}

// This process's environment, where a ThreadSanitizer build of the program
// also skips the races that the toolkit's own, uninstrumented libraries show.
std::vector<std::string> program_environment() {
  std::vector<std::string> environment;
  // The macro must expand to a string literal so it joins the prefix at compile time; the #error
  // above stops any build without it.
  std::string tsan_options = "suppressions=" VANTREL_TOOLKIT_TSAN_SUPPRESSIONS;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // An inherited TSAN_OPTIONS is kept and the suppressions are appended, so "halt_on_error=1"
    // becomes "halt_on_error=1:suppressions=..."; 13 is the length of "TSAN_OPTIONS=". The result
    // is never empty, so spawn always uses it instead of environ.
    if (text.starts_with("TSAN_OPTIONS=")) {
      tsan_options = text.substr(13) + ":" + tsan_options;
    } else {
      environment.push_back(text);
    }
  }
  environment.push_back("TSAN_OPTIONS=" + tsan_options);
  return environment;
}

// A child ended by a signal maps as a shell does, to 128 plus the signal: SIGKILL (9) gives 137.
// Any other status gives -1.
int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

// A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the whole file; a failed open or write leaves the stream failed, so the flush check
// throws.
void write_file(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

// File names only, sorted, so listings compare equal whatever order the directory yields.
std::vector<std::string> folder_listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Checks the first "p_pass = " value, up to its CRLF or the end of the text. It must carry the
// protected prefix and not contain the plain password; it is then swapped for "<protected>" so the
// file can be compared with section_text(profile, "<protected>"). Text without the key comes back
// unchanged.
std::string with_password_checked(std::string file, const std::string& plain) {
  const std::string key = "p_pass = ";
  const std::size_t at = file.find(key);
  if (at == std::string::npos) return file;
  const std::size_t value = at + key.size();
  const std::size_t end = file.find("\r\n", value);
  const std::string stored = file.substr(value, end - value);
  EXPECT_TRUE(stored.starts_with("vantrel-protected:")) << stored;
  EXPECT_EQ(stored.find(plain), std::string::npos) << "password stored in clear";
  return file.replace(value, end - value, "<protected>");
}

// Polls every 20 ms until done returns true or the limit passes, then asks once more, so a
// condition met at the deadline still counts and a zero limit checks once.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// create_directory returns false when the name exists already, so a taken random name is simply
// retried.
TempFolder::TempFolder() {
  std::random_device entropy;
  for (;;) {
    path_ = fs::temp_directory_path() / ("vantrel-e2e-" + std::to_string(entropy()));
    if (fs::create_directory(path_)) break;
  }
}

TempFolder::~TempFolder() {
  // Errors are ignored so the destructor never throws.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

// Captures standard output only; input and errors go to /dev/null. A failed pipe gives a default
// result.
CommandResult run_command(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t pid = spawn(argv, {}, null_fd, pipe_fds[1], null_fd);
  ::close(pipe_fds[1]);
  if (null_fd >= 0) ::close(null_fd);
  CommandResult result;
  char buffer[4096];
  // Reads to end of file, which only comes because the parent's copy of the write end was closed
  // above.
  for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    result.out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  // The child is reaped after its output is drained, retrying on EINTR.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = exit_code_of(status);
  return result;
}

Program::Program(const std::vector<std::string>& command, const fs::path& folder, Streams streams) {
  // Closed starts the program with no standard streams at all.
  if (streams == Streams::Closed) {
    pid_ = spawn(command, folder, -1, -1, -1, program_environment());
    return;
  }
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Otherwise input is /dev/null, and output and errors go to files in the program's own logs_
  // folder.
  int out_fd = ::open((logs_.path() / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err_fd = ::open((logs_.path() / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int ends[2];
  // OutputReaderGone swaps standard output for a pipe whose read end is closed at once, so the
  // program's first write meets a reader that is gone, with SIGPIPE at its default in the child.
  // If pipe2 fails, the stdout file is used.
  if (streams == Streams::OutputReaderGone && ::pipe2(ends, O_CLOEXEC) == 0) {
    ::close(ends[0]);
    if (out_fd >= 0) ::close(out_fd);
    out_fd = ends[1];
  }
  pid_ = spawn(command, folder, null_fd, out_fd, err_fd, program_environment());
  // The child holds its own copies now. spawn treats a failed open (-1) as a stream to close.
  for (int fd : {null_fd, out_fd, err_fd}) {
    if (fd >= 0) ::close(fd);
  }
}

Program::~Program() {
  // A program not yet reaped is killed and waited for, so none outlives its test or stays a
  // zombie.
  if (pid_ > 0 && !exit_code_) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
}

// Caches the exit code, since a reaped pid cannot be waited for again. Without block, waitpid
// returns 0 while the child runs, which gives false.
bool Program::reap(bool block) {
  if (exit_code_) return true;
  int status = 0;
  pid_t done;
  while ((done = ::waitpid(pid_, &status, block ? 0 : WNOHANG)) < 0 && errno == EINTR) {
  }
  if (done != pid_) return false;
  exit_code_ = exit_code_of(status);
  return true;
}

bool Program::running() { return pid_ > 0 && !reap(false); }

// Returns nullopt when the program is still running once the limit has passed.
std::optional<int> Program::wait_exit(std::chrono::milliseconds limit) {
  eventually([this] { return reap(false); }, limit);
  return exit_code_;
}

std::vector<unsigned long> windows_titled(const std::string& title) {
  // xdotool matches --name as a regular expression: ^ and $ keep only whole-title matches, and any
  // regex characters in title act as syntax.
  const CommandResult found = run_command({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
  std::vector<unsigned long> windows;
  std::istringstream lines(found.out);
  for (unsigned long window; lines >> window;) windows.push_back(window);
  return windows;
}

// Returns the first matching window, or 0 when none shows within the limit; the wait also ends
// early once the program has exited.
unsigned long wait_for_window(const std::string& title, Program& program, std::chrono::milliseconds limit) {
  unsigned long window = 0;
  eventually([&] {
    const std::vector<unsigned long> found = windows_titled(title);
    if (!found.empty()) window = found.front();
    return window != 0 || !program.running();
  }, limit);
  return window;
}

// --sync makes xdotool return only once the window has focus.
void focus(unsigned long window) { run_command({"xdotool", "windowfocus", "--sync", std::to_string(window)}); }

void press(const std::vector<std::string>& keys) {
  std::vector<std::string> argv{"xdotool", "key", "--delay", "40"};
  argv.insert(argv.end(), keys.begin(), keys.end());
  run_command(argv);
}

// The -- keeps text that starts with a dash from being read as an option.
void type_text(const std::string& text) { run_command({"xdotool", "type", "--delay", "30", "--", text}); }

void screenshot(unsigned long window, const fs::path& png) {
  // The toolkit animates a pressed button for a moment: the picture is kept
  // once two in a row come out the same.
  fs::create_directories(png.parent_path());
  const TempFolder scratch;
  std::string previous;
  // Leaving out the date and time chunks makes two captures of the same pixels byte-identical.
  // After 10 s the last capture is written even if it never settled.
  eventually([&] {
    const fs::path shot = scratch.path() / "shot.png";
    run_command({"import", "-window", std::to_string(window), "-define", "png:exclude-chunks=date,time",
                 shot.string()});
    std::string picture = read_file(shot);
    const bool settled = !picture.empty() && picture == previous;
    previous = std::move(picture);
    return settled;
  }, 10s);
  write_file(png, previous);
}

// The line the program writes to standard output in place of speech.
std::string console_line(const std::string& text) { return "Simulated Speak (NVDA not loaded): " + text; }

std::vector<std::string> spoken(std::initializer_list<std::string> texts) {
  std::vector<std::string> lines;
  for (const std::string& text : texts) lines.push_back(console_line(text));
  return lines;
}

// A text line followed by every byte value from 0 to 255, 26 + 256 = 282 bytes, so a relay that
// drops, changes or stops at any byte is caught.
std::string relay_payload() {
  std::string bytes = "hello through the bridge\r\n";
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  return bytes;
}

// Types each field and tabs on, in the dialog's order: name, local port, game host, game port,
// proxy host, proxy port, user, password. The keep-alive field is then selected and overwritten,
// followed by Tab and Return.
void type_into_dialog(const LoopbackProfile& profile) {
  for (const std::string& text : {profile.name, std::to_string(profile.local_port), std::string("127.0.0.1"),
                                  std::to_string(profile.game_port), std::string("127.0.0.1"),
                                  std::to_string(profile.proxy_port), profile.user, profile.password}) {
    type_text(text);
    press({"Tab"});
  }
  press({"ctrl+a"});  // the keep-alive field comes filled in
  type_text(std::to_string(profile.ka_sec));
  press({"Tab", "Return"});
}

// The profile's section as the program writes it, with CRLF line ends, keys in this order and a
// blank line after.
std::string section_text(const LoopbackProfile& profile, const std::string& stored_password) {
  return "[" + profile.name + "]\r\n"
         "local_port = " + std::to_string(profile.local_port) + "\r\n"
         "remote_host = 127.0.0.1\r\n"
         "remote_port = " + std::to_string(profile.game_port) + "\r\n"
         "p_host = 127.0.0.1\r\n"
         "p_port = " + std::to_string(profile.proxy_port) + "\r\n"
         "p_user = " + profile.user + "\r\n"
         "p_pass = " + stored_password + "\r\n"
         "ka_sec = " + std::to_string(profile.ka_sec) + "\r\n"
         "\r\n";
}

// Splits standard output into lines with any CR stripped; no output gives an empty list.
std::vector<std::string> Announcements::all() const {
  std::vector<std::string> lines;
  std::istringstream in(program_.out());
  for (std::string line; std::getline(in, line);) {
    if (line.ends_with('\r')) line.pop_back();  // a Windows program's text stream
    lines.push_back(line);
  }
  if (!lines.empty() && !program_.out().ends_with('\n')) lines.pop_back();  // a line still being written
  return lines;
}

std::vector<std::string> Announcements::next(std::size_t count) {
  std::vector<std::string> lines;
  eventually([&] {
    lines = all();
    return lines.size() >= read_ + count;
  });
  const std::size_t end = std::min(lines.size(), read_ + count);
  std::vector<std::string> result(lines.begin() + static_cast<std::ptrdiff_t>(std::min(read_, end)),
                                  lines.begin() + static_cast<std::ptrdiff_t>(end));
  read_ = end;
  return result;
}

// A candidate counts as free if a socket can bind it. That socket closes on return, so the port is
// released and another process could take it before use. Returns 0 after 1000 candidates.
int free_port() {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int port = test_ports::next_candidate();
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = loopback(port);
    if (fd && ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return port;
  }
  return 0;
}

// Returns nullopt when no connection is made and an empty string when sending fails. Otherwise
// reading stops once as many bytes as were sent have come back, or at close, error or the
// ten-second limit, so the reply may be short.
std::optional<std::string> exchange(int port, const std::string& bytes) {
  Fd fd = connect_to(port);
  if (!fd) return std::nullopt;
  if (!send_all(fd.get(), bytes.data(), bytes.size())) return std::string();
  std::string back;
  char buffer[4096];
  while (back.size() < bytes.size()) {
    const ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    back.append(buffer, static_cast<std::size_t>(got));
  }
  return back;
}

bool accepts_connections(int port) { return static_cast<bool>(connect_to(port)); }

// Bound to port 0 so the kernel picks the port; the acceptor thread starts only once port_ is
// known.
EchoServer::EchoServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopback(0);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0) {
    throw std::system_error(errno, std::generic_category(), "echo server");
  }
  port_ = bound_port(listener_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// accept fails once the destructor shuts the listener down, which ends the loop; a client accepted
// after stopping_ is set is closed at once.
void EchoServer::accept_loop() {
  for (;;) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (stopping_) {
      ::close(client);
      return;
    }
    ++connections_;
    std::lock_guard lock(mutex_);
    clients_.push_back(client);
    // Each client is echoed on its own thread until end of file or an error. The thread only shuts
    // the socket down and leaves closing to the destructor, so the number in clients_ cannot be
    // reused while the destructor still shuts it down.
    threads_.emplace_back([client] {
      char buffer[4096];
      for (;;) {
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || !send_all(client, buffer, static_cast<std::size_t>(got))) break;
      }
      ::shutdown(client, SHUT_RDWR);
    });
  }
}

// Order matters: stopping_ and the listener shutdown end accept, and joining the acceptor stops
// clients_ and threads_ from growing. Shutting each client down then ends its thread's recv,
// before the join and the close.
EchoServer::~EchoServer() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listener_);
  std::lock_guard lock(mutex_);
  for (int client : clients_) ::shutdown(client, SHUT_RDWR);
  for (std::thread& thread : threads_) thread.join();
  for (int client : clients_) ::close(client);
}

Microsocks::Microsocks(const std::string& user, const std::string& password) {
  // The port is chosen free and then handed over; should another process take
  // it in between, microsocks exits and the next port is tried.
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    const int port = free_port();
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t pid = spawn({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", user, "-P",
                             password},
                            {}, null_fd, null_fd, null_fd);
    if (null_fd >= 0) ::close(null_fd);
    // exited is set only when the child is reaped here, so it is never waited for twice.
    bool exited = false;
    const bool listening = eventually([&] {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) exited = true;
      return exited || accepts_connections(port);
    }, 10s);
    // A child that listens is kept; one that never listened within 10 s is killed and reaped. If
    // all five attempts fail, pid_ and port_ keep the values they had.
    if (listening && !exited) {
      pid_ = pid;
      port_ = port;
    } else if (!exited) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
}

// SIGTERM, then a blocking wait, so microsocks is gone and reaped by the time the object is.
Microsocks::~Microsocks() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace e2e
