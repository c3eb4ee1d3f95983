// POSIX sockets: descriptors opened close-on-exec, sends that never raise
// SIGPIPE, and a self-pipe that wakes a listener's wait.
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform {
namespace {

#ifdef MSG_NOSIGNAL
// MSG_NOSIGNAL is a per-call flag: a send to a peer that has gone fails with EPIPE instead of
// raising SIGPIPE.
constexpr int send_flags = MSG_NOSIGNAL;
#else
constexpr int send_flags = 0;
#endif

int fd(const Socket& sock) { return static_cast<int>(sock.native()); }

// Reads errno when it is called, so it must directly follow the failing call.
[[noreturn]] void throw_errno(const std::string& what) { throw SocketError(what, errno); }

void set_blocking(int descriptor, bool blocking) {
  // Reads the descriptor's status flags and writes them back with only O_NONBLOCK changed, keeping
  // every other flag.
  int flags = ::fcntl(descriptor, F_GETFL);
  if (flags < 0) throw_errno("fcntl");
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (::fcntl(descriptor, F_SETFL, flags) < 0) throw_errno("fcntl");
}

// Sockets of systems without MSG_NOSIGNAL carry the per-socket form instead.
void prepare_new_socket(int descriptor) {
  ::fcntl(descriptor, F_SETFD, FD_CLOEXEC);
#ifdef SO_NOSIGPIPE
  int one = 1;
  ::setsockopt(descriptor, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
}

// Polls one descriptor; false on time-out. A negative timeout waits forever.
bool wait_for(int descriptor, short events, std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so retries after EINTR or after an early zero from poll never
  // lengthen the total wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A deadline already passed becomes a zero-length poll that only checks readiness.
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd p{descriptor, events, 0};
    // The cap keeps the cast to int in range; a longer wait continues in the loop. For example,
    // with 2^31 ms left, poll waits 2^30 ms, returns 0 before the deadline, and the loop polls
    // again for the remainder.
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (n > 0) return true;
    if (n == 0) {
      // Truncation to whole milliseconds can make poll return just before the deadline: with 1.6
      // ms left it waits 1 ms and loops once more.
      if (std::chrono::steady_clock::now() >= deadline) return false;
      continue;
    }
    if (errno != EINTR) throw_errno("poll");
  }
}

sockaddr_in ipv4_address(const std::string& address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  // inet_pton returns 1 only for dotted-quad text; anything else, including a hostname, is
  // rejected here.
  if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    throw SocketError("not an IPv4 address: " + address);
  }
  return sa;
}

}  // namespace

// The message is `what` followed by the system's text for the code, e.g. "bind: Address already in
// use".
SocketError::SocketError(const std::string& what, int code)
    : std::runtime_error(what + ": " + std::strerror(code)), code_(code) {}

void Socket::close() noexcept {
  if (handle_ != invalid_socket) ::close(static_cast<int>(release()));
}

Socket tcp_socket_v4() {
  int descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
  if (descriptor < 0) throw_errno("socket");
  // Failures here are ignored: the socket stays usable without close-on-exec or SO_NOSIGPIPE.
  prepare_new_socket(descriptor);
  return Socket(descriptor);
}

// SO_REUSEADDR lets the bind pass the connections left on the port, lingering
// or still running from a closed listener; a port with a live listener stays
// refused.
void set_listener_options(Socket& sock) {
  int one = 1;
  if (::setsockopt(fd(sock), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    throw_errno("setsockopt SO_REUSEADDR");
  }
}

void bind_v4(Socket& sock, const std::string& address, std::uint16_t port) {
  sockaddr_in sa = ipv4_address(address, port);
  if (::bind(fd(sock), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw_errno("bind");
}

void listen_on(Socket& sock, int backlog) {
  if (::listen(fd(sock), backlog) != 0) throw_errno("listen");
}

// After a bind to port 0, this reports the port the system picked.
std::uint16_t local_port(const Socket& sock) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd(sock), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    throw_errno("getsockname");
  }
  return ntohs(sa.sin_port);
}

void detail::connect_to_v4(Socket& sock, const Ipv4Address& address, std::uint16_t port,
                           std::chrono::milliseconds timeout) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  std::memcpy(&sa.sin_addr, address.data(), address.size());
  // Non-blocking only while connecting, so connect returns at once and the wait can apply
  // `timeout`; blocking mode is restored afterwards for send_all and receive_some.
  set_blocking(fd(sock), false);
  if (::connect(fd(sock), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // After EINTR the connect carries on in the background, so it is waited for just like
    // EINPROGRESS.
    if (errno != EINPROGRESS && errno != EINTR) throw_errno("connect");
    if (!wait_for(fd(sock), POLLOUT, timeout)) throw SocketError("connect: timed out");
    int error = 0;
    socklen_t len = sizeof error;
    // The socket also becomes writable when the connect fails; SO_ERROR holds the outcome, zero on
    // success.
    if (::getsockopt(fd(sock), SOL_SOCKET, SO_ERROR, &error, &len) != 0) throw_errno("getsockopt");
    if (error != 0) throw SocketError("connect", error);
  }
  set_blocking(fd(sock), true);
}

void send_all(Socket& sock, std::span<const std::byte> data) {
  while (!data.empty()) {
    // send may take only part of the data; the loop resends the remainder until the span is empty.
    ssize_t n = ::send(fd(sock), data.data(), data.size(), send_flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("send");
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
}

std::size_t receive_some(Socket& sock, std::span<std::byte> data) {
  for (;;) {
    ssize_t n = ::recv(fd(sock), data.data(), data.size(), 0);
    // Zero means the peer has closed its sending side, or that `data` was empty.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw_errno("recv");
  }
}

bool wait_readable(Socket& sock, std::chrono::milliseconds timeout) {
  return wait_for(fd(sock), POLLIN, timeout);
}

bool wait_writable(Socket& sock, std::chrono::milliseconds timeout) {
  return wait_for(fd(sock), POLLOUT, timeout);
}

// Reports failure instead of throwing, e.g. ENOTCONN when the connection is already gone.
bool shutdown_both(Socket& sock) noexcept { return ::shutdown(fd(sock), SHUT_RDWR) == 0; }

bool shutdown_send(Socket& sock) noexcept { return ::shutdown(fd(sock), SHUT_WR) == 0; }

// Does nothing on POSIX; the Windows build cancels pending I/O on the socket here.
void end_waiting_calls(Socket&) noexcept {}

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(const std::string& text) {
  std::array<std::uint8_t, 4> bytes{};
  if (::inet_pton(AF_INET, text.c_str(), bytes.data()) != 1) return std::nullopt;
  return bytes;
}

std::optional<std::array<std::uint8_t, 16>> parse_ipv6(const std::string& text) {
  std::array<std::uint8_t, 16> bytes{};
  if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
  return bytes;
}

// True for descriptor or memory shortages and for a connection aborted before accept; false for
// every other code.
bool accept_failure_is_passing(const SocketError& failure) {
  switch (failure.code()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
      return true;
    default:
      return false;
  }
}

// The self-pipe: close() writes one byte and leaves it there, so every wait
// after it returns at once.
struct Listener::Wake {
  int read_end = -1;
  int write_end = -1;

  ~Wake() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
};

Listener::Listener(Socket listening) : socket_(std::move(listening)), wake_(std::make_unique<Wake>()) {
  port_ = local_port(socket_);
  int ends[2];
  if (::pipe(ends) != 0) throw_errno("pipe");
  wake_->read_end = ends[0];
  wake_->write_end = ends[1];
  // Both pipe ends are close-on-exec, so child processes do not inherit them.
  for (int end : ends) ::fcntl(end, F_SETFD, FD_CLOEXEC);
  // A non-blocking write end lets raise_wake return even when the pipe is full, since its bytes
  // are never read.
  set_blocking(wake_->write_end, false);
  // Accepting without blocking: a client that gave up between the wait and the
  // accept must not leave the accept hanging.
  set_blocking(fd(socket_), false);
}

// Here, where Wake is complete.
Listener::~Listener() { close(); }

std::optional<Socket> Listener::next_client() {
  for (;;) {
    pollfd fds[2] = {{fd(socket_), POLLIN, 0}, {wake_->read_end, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("poll");
    }
    // The wake-up is checked before the listening socket, so close() wins even while a client is
    // waiting; POLLHUP or POLLERR on the pipe also ends the wait.
    if (fds[1].revents != 0) return std::nullopt;
    int client = ::accept(fd(socket_), nullptr, nullptr);
    if (client < 0) {
      // EAGAIN means the pending connection vanished before accept; the loop goes back to waiting.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) {
        continue;
      }
      throw_errno("accept");
    }
    // Wrapped first so that, if set_blocking throws, the descriptor is closed.
    Socket accepted(client);
    prepare_new_socket(client);
    // Clears any non-blocking flag the accepted descriptor may have taken from the listener.
    set_blocking(client, true);
    return accepted;
  }
}

void Listener::raise_wake() noexcept {
  char signal = 1;
  // A failed write is ignored: it fails only when the pipe is already full, and a full pipe still
  // wakes every wait.
  [[maybe_unused]] ssize_t ignored = ::write(wake_->write_end, &signal, 1);
}

}  // namespace platform
