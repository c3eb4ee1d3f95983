// Loopback socket helpers shared by the benchmark programs: an owning
// descriptor, connect/listen on 127.0.0.1, exact reads and whole writes, the
// monotonic clock, a listener probe and the resident memory of a process.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// Owns one descriptor and closes it on destruction; -1 marks the empty state, and copies are
// deleted so that only one object can close a given descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  // The source is left at -1, so its destructor closes nothing and the descriptor is closed
  // exactly once.
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    // Without this check, a self-move would close the descriptor and then keep its stale number.
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    // Setting -1 after closing makes a second reset or the destructor a no-op, so a number the
    // kernel has already handed out again is never closed.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

[[noreturn]] inline void fail(const std::string& what) {
  // Reads errno when called, so call it right after the failing system call, before anything else
  // can change errno.
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

inline sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

inline uint16_t parse_port(const std::string& text) {
  char* end = nullptr;
  // An empty text is rejected explicitly because strtol leaves end at the terminator and returns
  // 0. For example, "80x" stops at 'x' and "-1" fails the range check. "0" is accepted and binds
  // any free port.
  long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < 0 || value > 65535)
    throw std::runtime_error("not a port: " + text);
  return static_cast<uint16_t>(value);
}

inline void set_nodelay(int fd) {
  int one = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) fail("TCP_NODELAY");
}

inline Fd connect_loopback(uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
  if (!fd) fail("socket");
  sockaddr_in addr = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    fail("connect to 127.0.0.1:" + std::to_string(port));
  return fd;
}

inline Fd listen_loopback(uint16_t port, int backlog) {
  Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
  if (!fd) fail("socket");
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = loopback(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    fail("bind 127.0.0.1:" + std::to_string(port));
  if (::listen(fd.get(), backlog) != 0) fail("listen");
  return fd;
}

inline bool write_all(int fd, const void* data, size_t size) {
  auto* p = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL makes a closed peer return EPIPE here instead of raising SIGPIPE.
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A zero return also counts as failure, so the loop cannot spin without progress.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

inline bool read_exact(int fd, void* data, size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed before size bytes arrived; the bytes already read stay in data.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

inline int64_t now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // For example, 2 s and 5 ns give 2'000'000'005.
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

inline void sleep_ms(int ms) {
  // For example, 1500 ms becomes {1, 500'000'000}. nanosleep writes the remaining time back into
  // ts, so a sleep interrupted by EINTR resumes only for what is left.
  timespec ts{ms / 1000, (ms % 1000) * 1'000'000L};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// True when a socket listens on 127.0.0.1:port (read from /proc/net/tcp, so
// probing never opens a connection to the listener).
inline bool is_listening(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (local == want && state == "0A") return true;
  }
  return false;
}

inline bool wait_listening(uint16_t port, int timeout_ms) {
  // The port is probed every 10 ms. A timeout of 25 probes at 0, 10 and 20, and a timeout of 0
  // still probes once.
  for (int waited = 0; waited <= timeout_ms; waited += 10) {
    if (is_listening(port)) return true;
    sleep_ms(10);
  }
  return false;
}

// A "Key:   value kB" field of a /proc file, in KiB; -1 when absent.
inline long proc_kib(const std::string& file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // The colon keeps "Pss" from matching "Pss_Anon". For "VmRSS:   1234 kB", strtol skips the
    // spaces, stops at " kB" and yields 1234.
    if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return -1;
}

inline long rss_kib(int pid) { return proc_kib("/proc/" + std::to_string(pid) + "/status", "VmRSS"); }

// Direct children of `pid` (forked by its main thread).
inline std::vector<int> children_of(int pid) {
  std::vector<int> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  int child = 0;
  while (in >> child) out.push_back(child);
  return out;
}

// Proportional resident memory of `pid` and all its descendants, in KiB.
inline long tree_pss_kib(int pid) {
  long total = proc_kib("/proc/" + std::to_string(pid) + "/smaps_rollup", "Pss");
  // A child whose file cannot be read, for example because it exited meanwhile, gives -1. That
  // part is skipped below, so the total covers only readable processes.
  if (total < 0) return -1;
  for (int child : children_of(pid)) {
    long part = tree_pss_kib(child);
    if (part > 0) total += part;
  }
  return total;
}

}  // namespace bench
