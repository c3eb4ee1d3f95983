// TCP sockets for the bridge: an owning socket handle that is closed exactly
// once, the few calls the listener and the relay make, and a listening socket
// whose accept another thread can end safely. Failures are thrown as
// SocketError with the system's description.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform {

// A descriptor (POSIX) or a SOCKET (Windows), widened to one type.
using NativeSocket = std::intptr_t;
inline constexpr NativeSocket invalid_socket = -1;

class SocketError : public std::runtime_error {
 public:
  // `what` names the failed call; the text becomes "what: <system description>".
  SocketError(const std::string& what, int code);
  explicit SocketError(const std::string& message) : std::runtime_error(message) {}
  // The system's error number (errno or the Winsock code); 0 when there is none.
  int code() const { return code_; }

 private:
  int code_ = 0;
};

// Owns one socket; closes it exactly once, on close() or destruction.
class Socket {
 public:
  Socket() noexcept = default;
  explicit Socket(NativeSocket handle) noexcept : handle_(handle) {}
  ~Socket() { close(); }
  Socket(Socket&& other) noexcept : handle_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool is_open() const noexcept { return handle_ != invalid_socket; }
  NativeSocket native() const noexcept { return handle_; }
  NativeSocket release() noexcept;
  void close() noexcept;

 private:
  NativeSocket handle_ = invalid_socket;
};

// A new blocking IPv4 TCP stream socket. One thread may send on it and shut
// it down while another waits in a receive.
Socket tcp_socket_v4();
// Prepares a socket, before bind_v4, for listening on a port that a closed
// listener used before: the bind passes the connections that linger after
// their close, and those the closed listener accepted and that still run.
// While this socket is open, another socket's bind to its address and port
// fails, even one that asks to share addresses (Windows keeps a bound socket
// to itself by default, so there this sets no option at all).
void set_listener_options(Socket& sock);
// Binds to the IPv4 address text (e.g. "127.0.0.1") at `port` (0: the system chooses).
void bind_v4(Socket& sock, const std::string& address, std::uint16_t port);
void listen_on(Socket& sock, int backlog);
// The local port the socket is bound to.
std::uint16_t local_port(const Socket& sock);

using Ipv4Address = std::array<std::uint8_t, 4>;

// Connects to `host` (an IPv4 address text or a name the resolver gives an
// IPv4 address for; the first address it gives is used) at `port`. `timeout`
// bounds the name's lookup (lookup_ipv4, name_lookup.h) and the connection
// together. The socket stays blocking.
void connect_v4(Socket& sock, const std::string& host, std::uint16_t port,
                std::chrono::milliseconds timeout);

namespace detail {
// connect_v4's system half: connects to `address` at `port`, waiting at most
// `timeout` for the connection.
void connect_to_v4(Socket& sock, const Ipv4Address& address, std::uint16_t port,
                   std::chrono::milliseconds timeout);
}  // namespace detail

// Sends every byte, waiting as long as it takes. A peer that has gone is a
// SocketError, never a signal.
void send_all(Socket& sock, std::span<const std::byte> data);
// Receives up to data.size() bytes, waiting as long as it takes; 0 is end of stream.
std::size_t receive_some(Socket& sock, std::span<std::byte> data);
// Waits until the socket has something to read (or end of stream or an error
// to report); false when `timeout` passed first.
bool wait_readable(Socket& sock, std::chrono::milliseconds timeout);
// Waits until a send would not block; false when `timeout` passed first.
bool wait_writable(Socket& sock, std::chrono::milliseconds timeout);
// Shuts down both directions; false when the system refused.
bool shutdown_both(Socket& sock) noexcept;
// Shuts down the sending direction only: the peer reads end of stream after
// what was sent, and receiving goes on. False when the system refused.
bool shutdown_send(Socket& sock) noexcept;
// Ends a receive or a send that another thread is waiting in on `sock`,
// where shutting the socket down does not (Windows ends only later calls).
// A call that has not reached the system yet is not ended: callers repeat
// this until the other thread has left. Nothing to do on POSIX, where the
// shutdown itself ends such a wait.
void end_waiting_calls(Socket& sock) noexcept;

// The address bytes of an IPv4 or IPv6 address text, as the system's inet_pton
// reads it; nullopt when it is not one.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(const std::string& text);
std::optional<std::array<std::uint8_t, 16>> parse_ipv6(const std::string& text);

// Whether a failed accept() is likely to pass by itself: the process or the
// system ran out of descriptors or buffer memory for the moment, or a client
// gave up before it was taken. Accepting again after a pause may succeed.
bool accept_failure_is_passing(const SocketError& failure);

// A listening socket that one thread accepts on while another may close it.
//
// Closing a descriptor that another thread is about to pass to accept() is a
// race: the number can be handed to a new socket in between, and the accept
// would then act on that stranger. Here accept() never blocks in the system's
// accept: it waits on the listening socket together with a private wake-up
// signal, then accepts without blocking. close() raises the signal, shuts the
// socket down and waits, on this object's own lock, until no accept() is
// inside the system calls any more (the wake-up makes that immediate), and
// only then releases the descriptor. An accept() that starts after close()
// sees the closed flag and returns without touching the descriptor.
class Listener {
 public:
  // Takes a bound, listening socket.
  explicit Listener(Socket listening);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits for the next client, with no time-out. nullopt once close() has
  // begun. Throws SocketError when the system's accept fails.
  std::optional<Socket> accept();
  // Shuts the socket down and closes it; the current and every later accept()
  // return nullopt. Safe from any thread, any number of times.
  void close() noexcept;
  // Waits `pause` without looking at the socket; ends early, with false, once
  // close() has begun. True when the whole pause passed.
  bool rest(std::chrono::milliseconds pause);
  std::uint16_t port() const { return port_; }

 private:
  // The platform's half: waits on the socket and the wake-up together and
  // accepts without blocking (nullopt once woken); raises the wake-up.
  std::optional<Socket> next_client();
  void raise_wake() noexcept;

  struct Wake;
  Socket socket_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Wake> wake_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::condition_variable closing_;
  int accepting_ = 0;  // accept() calls inside the system calls
  bool closed_ = false;
};

}  // namespace platform
