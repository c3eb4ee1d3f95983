// Test support for the bridge engine: the announcements read back from
// standard output, profiles in a store of their own, free loopback ports,
// small TCP servers (echo and scripted SOCKS5 peers), a microsocks process and,
// on POSIX, a danted process. The Windows build runs under wine, which starts
// microsocks on the host.
#pragma once

#include "../support/port_candidates.h"

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "profiles/profile_store.h"
#include "platform/detached_thread.h"
#include "platform/socket.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace bridge_test {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

inline constexpr auto patience = 10s;

// Standard output goes through a pipe while this object lives; every line is
// kept (and still shown), so a test can wait for an announcement.
class Announcements {
 public:
  Announcements() {
    std::fflush(stdout);
    saved_ = ::dup(1);
    int ends[2];
#ifdef _WIN32
    // Binary, so the C runtime adds no carriage returns to the lines.
    if (::_pipe(ends, 1 << 16, _O_BINARY | _O_NOINHERIT) != 0) throw std::runtime_error("pipe");
    read_end_ = ends[0];
#else
    if (::pipe(ends) != 0) throw std::runtime_error("pipe");
    read_end_ = ends[0];
    ::fcntl(read_end_, F_SETFD, FD_CLOEXEC);
    ::fcntl(saved_, F_SETFD, FD_CLOEXEC);
#endif
    ::dup2(ends[1], 1);
    ::close(ends[1]);
    reader_ = std::thread([this] { read_lines(); });
  }
  ~Announcements() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    reader_.join();
    ::close(read_end_);
    ::close(saved_);
  }
  Announcements(const Announcements&) = delete;
  Announcements& operator=(const Announcements&) = delete;

  // How many times `text` has been announced so far.
  int count(const std::string& text) {
    std::vector<std::string> spoken = all();
    return static_cast<int>(std::count(spoken.begin(), spoken.end(), text));
  }
  // Waits until `text` has been announced `times` times; false after `patience`.
  bool wait_for(const std::string& text, int times = 1) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::unique_lock lock(mutex_);
    while (count_locked(text) < times) {
      lock.unlock();
      std::fflush(stdout);
      lock.lock();
      if (changed_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + 20ms)) ==
              std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= deadline) {
        return count_locked(text) >= times;
      }
    }
    return true;
  }
  // Everything announced so far, once the pipe has been read up to now.
  std::vector<std::string> all() {
    std::unique_lock lock(mutex_);
    const int mark = ++marks_sent_;
    lock.unlock();
    // One write, like the announcer's: the C runtime's printf under mingw
    // may let another thread's line into the middle of its output.
    const std::string line = std::string(sync_mark) + std::to_string(mark) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    lock.lock();
    changed_.wait_for(lock, patience, [&] { return marks_seen_ >= mark; });
    return spoken_;
  }

 private:
  static constexpr std::string_view prefix = "Simulated Speak (NVDA not loaded): ";
  static constexpr std::string_view sync_mark = "[announcements read up to] ";

  int count_locked(const std::string& text) const {
    int n = 0;
    for (const std::string& s : spoken_) n += s == text;
    return n;
  }

  void read_lines() {
    std::string pending;
    std::array<char, 4096> buffer;
    for (;;) {
      ssize_t n = ::read(read_end_, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buffer.data(), static_cast<std::size_t>(n));
      std::size_t end;
      while ((end = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (line.rfind(sync_mark, 0) == 0) {
          std::lock_guard lock(mutex_);
          marks_seen_ = std::stoi(line.substr(sync_mark.size()));
          changed_.notify_all();
          continue;
        }
        line.push_back('\n');
        [[maybe_unused]] ssize_t shown = ::write(saved_, line.data(), line.size());
        line.pop_back();
        if (line.rfind(prefix, 0) == 0) {
          std::lock_guard lock(mutex_);
          spoken_.push_back(line.substr(prefix.size()));
          changed_.notify_all();
        }
      }
    }
  }

  int saved_ = -1;
  int read_end_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> spoken_;
  int marks_sent_ = 0;
  int marks_seen_ = 0;
};

// Thread starts fail, as when the system refuses them, whenever `refuse`
// answers true, while this object lives.
class RefusedThreadStarts {
 public:
  explicit RefusedThreadStarts(std::function<bool()> refuse) {
    platform::set_thread_start_refusal(std::move(refuse));
  }
  ~RefusedThreadStarts() { platform::set_thread_start_refusal(nullptr); }
  RefusedThreadStarts(const RefusedThreadStarts&) = delete;
  RefusedThreadStarts& operator=(const RefusedThreadStarts&) = delete;
};

// A profile listening on `local_port` that relays through the proxy at
// `proxy_port`, without a login, to the game host at `game_port`, all on loopback.
inline KeyValues loopback_relay(std::uint16_t local_port, std::uint16_t proxy_port, std::uint16_t game_port) {
  return {{"local_port", std::to_string(local_port)}, {"remote_host", "127.0.0.1"},
          {"remote_port", std::to_string(game_port)},   {"p_host", "127.0.0.1"},
          {"p_port", std::to_string(proxy_port)},       {"p_user", ""},
          {"p_pass", ""}};
}

// A store holding profiles for one test.
class Profiles {
 public:
  ProfileAccess add(const std::string& name, const KeyValues& values) {
    store_.add_section(name);
    for (const auto& [key, value] : values) store_.set(name, key, value);
    return store_[name];
  }
  ProfileStore& store() { return store_; }

 private:
  ProfileStore store_;
};

// A loopback port that was free a moment ago.
inline std::uint16_t free_port() {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::uint16_t port = test_ports::next_candidate();
    try {
      platform::Socket sock = platform::tcp_socket_v4();
      platform::bind_v4(sock, "127.0.0.1", port);
      return port;
    } catch (const platform::SocketError&) {
    }
  }
  throw std::runtime_error("no free loopback port");
}

inline platform::Socket connect_to(std::uint16_t port) {
  platform::Socket sock = platform::tcp_socket_v4();
  platform::connect_v4(sock, "127.0.0.1", port, 5s);
  return sock;
}

// True when something listens on the port.
inline bool accepts_connections(std::uint16_t port) {
  try {
    connect_to(port);
    return true;
  } catch (const platform::SocketError&) {
    return false;
  }
}

// True when no socket is bound to the port (a bind without address reuse succeeds).
// Only for a port that no listener is about to take: the probe's own bind can
// make a listener's bind or listen fail.
inline bool port_is_free(std::uint16_t port) {
  try {
    platform::Socket sock = platform::tcp_socket_v4();
    platform::bind_v4(sock, "127.0.0.1", port);
    return true;
  } catch (const platform::SocketError&) {
    return false;
  }
}

// Retries `condition` until it holds or `patience` has passed.
inline bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

inline void send_bytes(platform::Socket& sock, const Bytes& bytes) {
  platform::send_all(sock, std::as_bytes(std::span(bytes)));
}

inline void send_text(platform::Socket& sock, std::string_view text) {
  platform::send_all(sock, std::as_bytes(std::span(text.data(), text.size())));
}

// Reads exactly `count` bytes; fewer when the stream ends or `patience` passes.
inline Bytes read_bytes(platform::Socket& sock, std::size_t count) {
  Bytes out(count);
  std::size_t got = 0;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  try {
    while (got < count) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !platform::wait_readable(sock, left)) break;
      std::size_t n = platform::receive_some(sock, std::as_writable_bytes(std::span(out).subspan(got)));
      if (n == 0) break;
      got += n;
    }
  } catch (const platform::SocketError&) {
  }
  out.resize(got);
  return out;
}

inline std::string read_text(platform::Socket& sock, std::size_t count) {
  Bytes b = read_bytes(sock, count);
  return std::string(b.begin(), b.end());
}

// Everything up to the end of the stream; what came before a failure or
// before `patience` passed otherwise.
inline Bytes read_until_end(platform::Socket& sock) {
  Bytes out;
  std::array<std::byte, 4096> buffer;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  try {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !platform::wait_readable(sock, left)) break;
      std::size_t n = platform::receive_some(sock, buffer);
      if (n == 0) break;
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer.data());
      out.insert(out.end(), bytes, bytes + n);
    }
  } catch (const platform::SocketError&) {
  }
  return out;
}

// True when the peer ends the stream (or fails) within `patience`.
inline bool sees_end_of_stream(platform::Socket& sock) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  std::array<std::byte, 4096> buffer;
  try {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !platform::wait_readable(sock, left)) return false;
      if (platform::receive_some(sock, buffer) == 0) return true;
    }
  } catch (const platform::SocketError&) {
    return true;
  }
}

// A loopback server: every accepted connection runs `handler` on a thread of
// its own. The destructor closes the listener, shuts every connection down
// and joins every thread.
class TcpServer {
 public:
  using Handler = std::function<void(platform::Socket&, std::size_t index)>;

  explicit TcpServer(Handler handler) : handler_(std::move(handler)) {
    platform::Socket sock = platform::tcp_socket_v4();
    platform::set_listener_options(sock);
    platform::bind_v4(sock, "127.0.0.1", 0);
    platform::listen_on(sock, 64);
    listener_ = std::make_unique<platform::Listener>(std::move(sock));
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~TcpServer() {
    listener_->close();
    acceptor_.join();
    std::list<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      for (auto& conn : connections_) {
        if (conn->is_open()) platform::shutdown_both(*conn);
      }
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  std::uint16_t port() const { return listener_->port(); }
  std::size_t connections() {
    std::lock_guard lock(mutex_);
    return connections_.size();
  }

 private:
  void accept_loop() {
    try {
      while (std::optional<platform::Socket> client = listener_->accept()) {
        auto conn = std::make_shared<platform::Socket>(std::move(*client));
        std::lock_guard lock(mutex_);
        std::size_t index = connections_.size();
        connections_.push_back(conn);
        threads_.emplace_back([this, conn, index] {
          handler_(*conn, index);
          std::lock_guard done(mutex_);
          conn->close();
        });
      }
    } catch (const platform::SocketError&) {
    }
  }

  Handler handler_;
  std::unique_ptr<platform::Listener> listener_;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<platform::Socket>> connections_;
  std::list<std::thread> threads_;
};

inline void echo(platform::Socket& sock, std::size_t) {
  std::array<std::byte, 16384> buffer;
  try {
    while (std::size_t n = platform::receive_some(sock, buffer)) {
      platform::send_all(sock, std::span(buffer).first(n));
    }
  } catch (const platform::SocketError&) {
  }
  platform::shutdown_both(sock);
}

// One step of a scripted SOCKS5 peer: read `expect` bytes, then wait for the
// gate when there is one, then send `reply`.
struct Step {
  std::size_t expect;
  Bytes reply;
  std::shared_future<void> gate{};
};

// A SOCKS5 peer that plays a script on each connection and records what it
// received; after the script it runs `after` on the connection, or records
// everything up to end of stream.
class ScriptedProxy {
 public:
  explicit ScriptedProxy(std::vector<Step> script, TcpServer::Handler after = {})
      : script_(std::move(script)),
        after_(std::move(after)),
        server_([this](platform::Socket& sock, std::size_t index) { play(sock, index); }) {}

  std::uint16_t port() const { return server_.port(); }
  std::size_t connections() { return server_.connections(); }
  // What connection `index` received, once its script and recording ended.
  Bytes received(std::size_t index) {
    std::unique_lock lock(mutex_);
    done_.wait_for(lock, patience, [&] { return finished_.contains(index); });
    return finished_.contains(index) ? finished_[index] : Bytes{};
  }

 private:
  void play(platform::Socket& sock, std::size_t index) {
    Bytes got;
    bool complete = true;
    for (const Step& step : script_) {
      Bytes part = read_bytes(sock, step.expect);
      got.insert(got.end(), part.begin(), part.end());
      if (part.size() < step.expect) {
        complete = false;
        break;
      }
      if (step.gate.valid()) step.gate.wait();
      try {
        if (!step.reply.empty()) send_bytes(sock, step.reply);
      } catch (const platform::SocketError&) {
      }
    }
    if (complete && after_) {
      finish(index, got);
      after_(sock, index);
      return;
    }
    if (complete) {
      std::array<std::byte, 4096> buffer;
      try {
        while (platform::wait_readable(sock, patience)) {
          std::size_t n = platform::receive_some(sock, buffer);
          if (n == 0) break;
          for (std::size_t i = 0; i < n; ++i) got.push_back(static_cast<std::uint8_t>(buffer[i]));
        }
      } catch (const platform::SocketError&) {
      }
    }
    finish(index, got);
  }

  void finish(std::size_t index, const Bytes& got) {
    std::lock_guard lock(mutex_);
    finished_[index] = got;
    done_.notify_all();
  }

  std::vector<Step> script_;
  TcpServer::Handler after_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::map<std::size_t, Bytes> finished_;
  TcpServer server_;
};

#ifdef _WIN32
// A microsocks process on a free loopback port, ended with the object. Wine
// runs a program that is not a Windows executable with the host's exec, so a
// host shell starts microsocks and keeps it while a lifeline, a loopback
// connection whose far end is the shell's standard input, stays open: closed
// by the object, or by the system when the test process ends. (Wine hands a
// host program sockets, not pipes, as standard input.)
class Microsocks {
 public:
  explicit Microsocks(const std::string& user = "", const std::string& password = "") {
    if ((user + password).find_first_of("'\"\\$`") != std::string::npos) {
      throw std::invalid_argument("microsocks credentials must not need shell quoting");
    }
    for (int attempt = 0; attempt < 5 && !lifeline_; ++attempt) launch(user, password);
    if (!lifeline_) throw std::runtime_error("microsocks did not start (Windows tests run under wine)");
  }
  ~Microsocks() { end(); }
  Microsocks(const Microsocks&) = delete;
  Microsocks& operator=(const Microsocks&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  void launch(const std::string& user, const std::string& password) {
    port_ = free_port();
    std::string command = "microsocks -i 127.0.0.1 -p " + std::to_string(port_);
    if (!user.empty()) command += " -u '" + user + "' -P '" + password + "'";
    // The shell writes a byte to the lifeline now and then; the write fails
    // once the test's end is closed, and microsocks is ended.
    command = "/bin/sh -c \"trap '' PIPE; " + command +
              " </dev/null >/dev/null 2>&1 & m=$!; while printf . >&0 2>/dev/null; do sleep 0.2; done; kill $m\"";

    platform::Socket listener = platform::tcp_socket_v4();
    platform::bind_v4(listener, "127.0.0.1", 0);
    platform::listen_on(listener, 1);
    platform::Socket lifeline = connect_to(platform::local_port(listener));
    platform::Socket far_end(static_cast<platform::NativeSocket>(
        ::accept(static_cast<SOCKET>(listener.native()), nullptr, nullptr)));
    if (far_end.native() == platform::invalid_socket) throw std::runtime_error("lifeline");
    HANDLE far_handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(far_end.native()));
    SetHandleInformation(far_handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);

    STARTUPINFOA start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = far_handle;
    start.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    if (!CreateProcessA("Z:\\bin\\sh", command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start,
                        &process)) {
      throw std::runtime_error("cannot run microsocks on wine's host");
    }
    // Wine gives no handles for a host process.
    if (process.hThread) CloseHandle(process.hThread);
    if (process.hProcess) CloseHandle(process.hProcess);
    lifeline_ = std::move(lifeline);
    if (!eventually([&] { return accepts_connections(port_); })) end();
  }

  void end() {
    if (!lifeline_) return;
    lifeline_.reset();
    eventually([&] { return !accepts_connections(port_); });
  }

  std::optional<platform::Socket> lifeline_;
  std::uint16_t port_ = 0;
};
#else
// A server program run with its standard streams on the null device, until it
// accepts connections on its loopback port; ended (SIGTERM) with the object.
class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess() { end(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // False when the program ended before it served `port` or did not serve it in time.
  bool start(std::vector<std::string> args, std::uint16_t port) {
    end();
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2}) {
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot run " + args[0] + " (is it installed?)");
    pid_ = pid;
    const bool up = eventually([&] {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      return accepts_connections(port);
    });
    if (!up) end();
    return pid_ > 0;
  }

  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// A microsocks process on a free loopback port, ended with the object.
class Microsocks {
 public:
  explicit Microsocks(const std::string& user = "", const std::string& password = "") {
    bool up = false;
    for (int attempt = 0; attempt < 5 && !up; ++attempt) {
      port_ = free_port();
      std::vector<std::string> args = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)};
      if (!user.empty()) args.insert(args.end(), {"-u", user, "-P", password});
      up = process_.start(std::move(args), port_);
    }
    if (!up) throw std::runtime_error("microsocks did not start");
  }

  std::uint16_t port() const { return port_; }

 private:
  ServerProcess process_;
  std::uint16_t port_ = 0;
};

// A danted process (Debian's dante-server) on a free loopback port, with a
// configuration of its own that lets loopback clients CONNECT anywhere without
// authentication; ended with the object (its main process ends its children on
// SIGTERM). Unlike microsocks it passes one side's end of stream on and keeps
// the other direction open.
class Danted {
 public:
  Danted() {
    static std::atomic<int> made{0};
    folder_ = std::filesystem::temp_directory_path() /
              ("vantrel-danted-" + std::to_string(::getpid()) + "-" + std::to_string(++made));
    std::filesystem::create_directories(folder_);
    bool up = false;
    for (int attempt = 0; attempt < 5 && !up; ++attempt) up = launch();
    if (!up) {
      std::filesystem::remove_all(folder_);
      throw std::runtime_error("danted did not start (is dante-server installed?)");
    }
  }
  ~Danted() {
    process_.end();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  Danted(const Danted&) = delete;
  Danted& operator=(const Danted&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  bool launch() {
    port_ = free_port();
    const std::filesystem::path config = folder_ / "danted.conf";
    {
      std::FILE* file = std::fopen(config.c_str(), "w");
      if (file == nullptr) throw std::runtime_error("cannot write " + config.string());
      std::fprintf(file,
                   "logoutput: stderr\n"
                   "internal: 127.0.0.1 port = %u\n"
                   "external: 127.0.0.1\n"
                   "socksmethod: none\n"
                   "clientmethod: none\n"
                   "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                   "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }\n",
                   static_cast<unsigned>(port_));
      std::fclose(file);
    }
    return process_.start({"/usr/sbin/danted", "-f", config.string(), "-p", (folder_ / "danted.pid").string()},
                          port_);
  }

  std::filesystem::path folder_;
  ServerProcess process_;
  std::uint16_t port_ = 0;
};
#endif

// The sockets and pipes this process holds open (files that sanitizers open
// on their own are left out). Windows lists no handles by kind: there it is
// the count of all the process's handles.
inline std::size_t open_descriptors() {
#ifdef _WIN32
  DWORD handles = 0;
  GetProcessHandleCount(GetCurrentProcess(), &handles);
  return handles;
#else
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target.rfind("socket:", 0) == 0 || target.rfind("pipe:", 0) == 0) ++n;
  }
  return n;
#endif
}

}  // namespace bridge_test
