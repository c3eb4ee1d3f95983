// Winsock sockets: Winsock started once for the process, sockets made
// overlapped and not inherited, and a listener whose wait is an event pair
// (the socket's accept event and a wake-up event).
#include "platform/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/socket_cancel_win.h"
#include "platform/socket_create_win.h"
#include "platform/system_message_win.h"
#include "platform/winsock_win.h"

namespace platform {
namespace {

SOCKET sock_of(const Socket& sock) { return static_cast<SOCKET>(sock.native()); }

std::string describe(int code) {
  std::string text = system_message(static_cast<DWORD>(code));
  return text.empty() ? "error " + std::to_string(code) : text;
}

[[noreturn]] void throw_wsa(const std::string& what) { throw SocketError(what, WSAGetLastError()); }

void set_blocking(SOCKET s, bool blocking) {
  u_long mode = blocking ? 0 : 1;
  if (ioctlsocket(s, FIONBIO, &mode) != 0) throw_wsa("ioctlsocket");
}

bool wait_for(SOCKET s, short events, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    WSAPOLLFD p{s, events, 0};
    int n = WSAPoll(&p, 1, static_cast<INT>(std::min<long long>(left.count(), 1 << 30)));
    if (n > 0) return true;
    if (n == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      continue;
    }
    throw_wsa("WSAPoll");
  }
}

// Waits for a non-blocking connect to finish, successfully or not; false when
// `timeout` passed first. select, unlike WSAPoll before Windows 10 version
// 2004, reports a refused connect on every version: in the exception set, with
// the reason left in SO_ERROR.
bool wait_connect_done(SOCKET s, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    fd_set done;
    fd_set failed;
    FD_ZERO(&done);
    FD_ZERO(&failed);
    FD_SET(s, &done);
    FD_SET(s, &failed);
    const long long wait_ms = std::min<long long>(left.count(), 1 << 30);
    timeval limit{static_cast<long>(wait_ms / 1000), static_cast<long>(wait_ms % 1000) * 1000};
    int n = select(0, nullptr, &done, &failed, &limit);
    if (n > 0) return true;
    if (n == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      continue;
    }
    throw_wsa("select");
  }
}

sockaddr_in ipv4_address(const std::string& address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    throw SocketError("not an IPv4 address: " + address);
  }
  return sa;
}

}  // namespace

void ensure_winsock() {
  static const int started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0) throw SocketError("WSAStartup", started);
}

namespace {

SOCKET create_with_winsock(int family, int type, int protocol, DWORD flags) {
  return WSASocketW(family, type, protocol, nullptr, 0, flags);
}

std::atomic<SocketCreator> socket_creator{&create_with_winsock};
std::atomic<IoCanceller> io_canceller{&CancelIoEx};

}  // namespace

SocketError::SocketError(const std::string& what, int code)
    : std::runtime_error(what + ": " + describe(code)), code_(code) {}

void Socket::close() noexcept {
  if (handle_ != invalid_socket) closesocket(static_cast<SOCKET>(release()));
}

SocketCreator set_socket_creator(SocketCreator creator) noexcept {
  return socket_creator.exchange(creator != nullptr ? creator : &create_with_winsock);
}

IoCanceller set_io_canceller(IoCanceller canceller) noexcept {
  return io_canceller.exchange(canceller != nullptr ? canceller : &CancelIoEx);
}

// Sockets are made overlapped, as socket() makes them: WSASocketW makes a
// synchronous handle without WSA_FLAG_OVERLAPPED, and the system serializes
// every call on such a handle, so a recv waiting on one thread would hold up
// the send and shutdown another thread makes on the same socket. An accepted
// socket takes the listening socket's attributes, so the relay's sockets are
// all overlapped; blocking calls on them still block.
//
// Sockets are never inherited by child processes. Windows 7 without SP1 and
// Vista refuse WSA_FLAG_NO_HANDLE_INHERIT with WSAEINVAL; there the socket is
// made without it and its handle's inheritance cleared afterwards.
Socket tcp_socket_v4() {
  ensure_winsock();
  const SocketCreator create = socket_creator.load();
  SOCKET s = create(AF_INET, SOCK_STREAM, IPPROTO_TCP, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s != INVALID_SOCKET) return Socket(static_cast<NativeSocket>(s));
  if (WSAGetLastError() != WSAEINVAL) throw_wsa("socket");

  s = create(AF_INET, SOCK_STREAM, IPPROTO_TCP, WSA_FLAG_OVERLAPPED);
  if (s == INVALID_SOCKET) throw_wsa("socket");
  Socket sock(static_cast<NativeSocket>(s));
  if (!SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0)) {
    throw SocketError("SetHandleInformation", static_cast<int>(GetLastError()));
  }
  return sock;
}

// Neither SO_EXCLUSIVEADDRUSE nor SO_REUSEADDR. Since Windows Server 2003 a
// socket bound without options is not shared: another socket's bind to the
// same address and port fails, with or without SO_REUSEADDR. For a socket
// bound to one address, as the listener is, the exclusive option adds nothing
// to that, yet once such a listener is closed a new exclusive bind to its port
// fails for as long as a connection it accepted is alive: a profile stopped
// and started again during a game session could not listen again.
void set_listener_options(Socket&) {}

void bind_v4(Socket& sock, const std::string& address, std::uint16_t port) {
  sockaddr_in sa = ipv4_address(address, port);
  if (bind(sock_of(sock), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw_wsa("bind");
}

void listen_on(Socket& sock, int backlog) {
  if (listen(sock_of(sock), backlog) != 0) throw_wsa("listen");
}

std::uint16_t local_port(const Socket& sock) {
  sockaddr_in sa{};
  int len = sizeof sa;
  if (getsockname(sock_of(sock), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    throw_wsa("getsockname");
  }
  return ntohs(sa.sin_port);
}

void detail::connect_to_v4(Socket& sock, const Ipv4Address& address, std::uint16_t port,
                           std::chrono::milliseconds timeout) {
  ensure_winsock();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  std::memcpy(&sa.sin_addr, address.data(), address.size());
  set_blocking(sock_of(sock), false);
  if (connect(sock_of(sock), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) throw_wsa("connect");
    if (!wait_connect_done(sock_of(sock), timeout)) throw SocketError("connect: timed out");
    int error = 0;
    int len = sizeof error;
    if (getsockopt(sock_of(sock), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len) != 0) {
      throw_wsa("getsockopt");
    }
    if (error != 0) throw SocketError("connect", error);
  }
  set_blocking(sock_of(sock), true);
}

void send_all(Socket& sock, std::span<const std::byte> data) {
  while (!data.empty()) {
    int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30));
    int n = send(sock_of(sock), reinterpret_cast<const char*>(data.data()), chunk, 0);
    if (n == SOCKET_ERROR) throw_wsa("send");
    data = data.subspan(static_cast<std::size_t>(n));
  }
}

std::size_t receive_some(Socket& sock, std::span<std::byte> data) {
  int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30));
  int n = recv(sock_of(sock), reinterpret_cast<char*>(data.data()), chunk, 0);
  if (n == SOCKET_ERROR) throw_wsa("recv");
  return static_cast<std::size_t>(n);
}

bool wait_readable(Socket& sock, std::chrono::milliseconds timeout) {
  return wait_for(sock_of(sock), POLLRDNORM, timeout);
}

bool wait_writable(Socket& sock, std::chrono::milliseconds timeout) {
  return wait_for(sock_of(sock), POLLWRNORM, timeout);
}

bool shutdown_both(Socket& sock) noexcept { return shutdown(sock_of(sock), SD_BOTH) == 0; }

bool shutdown_send(Socket& sock) noexcept { return shutdown(sock_of(sock), SD_SEND) == 0; }

// A recv or send waiting on another thread outlives shutdown: "subsequent
// calls to the recv function on the socket will be disallowed" only. The
// sockets are overlapped, so cancelling every request on the handle, from any
// thread, ends the wait with WSA_OPERATION_ABORTED.
void end_waiting_calls(Socket& sock) noexcept {
  io_canceller.load()(reinterpret_cast<HANDLE>(sock_of(sock)), nullptr);
}

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(const std::string& text) {
  ensure_winsock();
  std::array<std::uint8_t, 4> bytes{};
  if (inet_pton(AF_INET, text.c_str(), bytes.data()) != 1) return std::nullopt;
  return bytes;
}

std::optional<std::array<std::uint8_t, 16>> parse_ipv6(const std::string& text) {
  ensure_winsock();
  std::array<std::uint8_t, 16> bytes{};
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
  return bytes;
}

bool accept_failure_is_passing(const SocketError& failure) {
  switch (failure.code()) {
    case WSAEMFILE:
    case WSAENOBUFS:
    case WSAECONNRESET:
      return true;
    default:
      return false;
  }
}

// The socket's accept event and a manual-reset wake-up event that close() sets
// and nobody resets.
struct Listener::Wake {
  WSAEVENT accept_event = WSA_INVALID_EVENT;
  WSAEVENT wake_event = WSA_INVALID_EVENT;

  ~Wake() {
    if (accept_event != WSA_INVALID_EVENT) WSACloseEvent(accept_event);
    if (wake_event != WSA_INVALID_EVENT) WSACloseEvent(wake_event);
  }
};

Listener::Listener(Socket listening) : socket_(std::move(listening)), wake_(std::make_unique<Wake>()) {
  port_ = local_port(socket_);
  wake_->accept_event = WSACreateEvent();
  wake_->wake_event = WSACreateEvent();
  if (wake_->accept_event == WSA_INVALID_EVENT || wake_->wake_event == WSA_INVALID_EVENT) {
    throw_wsa("WSACreateEvent");
  }
  // Also makes the listening socket non-blocking.
  if (WSAEventSelect(sock_of(socket_), wake_->accept_event, FD_ACCEPT) != 0) {
    throw_wsa("WSAEventSelect");
  }
}

// Here, where Wake is complete.
Listener::~Listener() { close(); }

std::optional<Socket> Listener::next_client() {
  for (;;) {
    WSAEVENT events[2] = {wake_->wake_event, wake_->accept_event};
    DWORD which = WSAWaitForMultipleEvents(2, events, FALSE, WSA_INFINITE, FALSE);
    if (which == WSA_WAIT_FAILED) throw_wsa("WSAWaitForMultipleEvents");
    if (which == WSA_WAIT_EVENT_0) return std::nullopt;
    WSANETWORKEVENTS happened{};
    WSAEnumNetworkEvents(sock_of(socket_), wake_->accept_event, &happened);
    SOCKET client = ::accept(sock_of(socket_), nullptr, nullptr);
    if (client == INVALID_SOCKET) {
      int error = WSAGetLastError();
      if (error == WSAEWOULDBLOCK || error == WSAECONNRESET || error == WSAEINTR) continue;
      throw SocketError("accept", error);
    }
    Socket accepted(static_cast<NativeSocket>(client));
    // An accepted socket inherits the event selection and non-blocking mode.
    WSAEventSelect(client, nullptr, 0);
    set_blocking(client, true);
    return accepted;
  }
}

void Listener::raise_wake() noexcept { WSASetEvent(wake_->wake_event); }

}  // namespace platform
