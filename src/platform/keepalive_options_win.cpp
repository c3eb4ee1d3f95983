// Windows keep-alive options: SIO_KEEPALIVE_VALS through WSAIoctl, and the
// per-option TCP values where the headers name them.
#include "platform/keepalive_options.h"

#include <winsock2.h>
#include <mstcpip.h>
#include <ws2tcpip.h>

namespace platform {
namespace {

// Narrows Socket::native() to Winsock's SOCKET handle type for each call.
SOCKET sock_of(const Socket& sock) { return static_cast<SOCKET>(sock.native()); }

// Winsock's setsockopt takes a char buffer, hence the cast. Errors come from WSAGetLastError
// rather than errno. what is a std::string so that a composed label can be passed straight in.
void set_int(Socket& sock, int level, int name, int value, const std::string& what) {
  if (setsockopt(sock_of(sock), level, name, reinterpret_cast<const char*>(&value), sizeof value) != 0) {
    throw SocketError("setsockopt " + what, WSAGetLastError());
  }
}

// Winsock declares len as int, not socklen_t. It goes in as the buffer size and comes back as the
// size written.
int get_int(Socket& sock, int level, int name, const std::string& what) {
  int value = 0;
  int len = sizeof value;
  if (getsockopt(sock_of(sock), level, name, reinterpret_cast<char*>(&value), &len) != 0) {
    throw SocketError("getsockopt " + what, WSAGetLastError());
  }
  return value;
}

struct TcpName {
  int number;
  const char* text;
};

// Same mapping as on POSIX: if the headers lack any of the three names, every TcpKeepalive call
// throws SocketError.
TcpName tcp_name(TcpKeepalive option) {
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL) && defined(TCP_KEEPCNT)
  switch (option) {
    case TcpKeepalive::idle: return {TCP_KEEPIDLE, "TCP_KEEPIDLE"};
    case TcpKeepalive::interval: return {TCP_KEEPINTVL, "TCP_KEEPINTVL"};
    case TcpKeepalive::count: return {TCP_KEEPCNT, "TCP_KEEPCNT"};
  }
#else
  (void)option;
#endif
  throw SocketError("TCP keep-alive options are not available on this system");
}

}  // namespace

void set_keepalive_flag(Socket& sock, int value) {
  set_int(sock, SOL_SOCKET, SO_KEEPALIVE, value, "SO_KEEPALIVE");
}

int keepalive_flag(Socket& sock) { return get_int(sock, SOL_SOCKET, SO_KEEPALIVE, "SO_KEEPALIVE"); }

void set_keepalive_vals(Socket& sock, std::uint32_t on, std::uint32_t time_ms,
                        std::uint32_t interval_ms) {
  ::tcp_keepalive values{};
  // values is mstcpip.h's struct. It is named with a leading :: because the function
  // platform::tcp_keepalive would otherwise hide it. The struct is zero-initialised before its
  // three fields are set.
  values.onoff = on;
  values.keepalivetime = time_ms;
  values.keepaliveinterval = interval_ms;
  // The control writes no output, so the output buffer is null with size 0. returned receives the
  // byte count WSAIoctl reports, and a nonzero result throws with WSAGetLastError.
  DWORD returned = 0;
  if (WSAIoctl(sock_of(sock), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned,
               nullptr, nullptr) != 0) {
    throw SocketError("WSAIoctl SIO_KEEPALIVE_VALS", WSAGetLastError());
  }
}

void set_tcp_keepalive(Socket& sock, TcpKeepalive option, int value) {
  TcpName name = tcp_name(option);
  set_int(sock, IPPROTO_TCP, name.number, value, name.text);
}

int tcp_keepalive(Socket& sock, TcpKeepalive option) {
  TcpName name = tcp_name(option);
  return get_int(sock, IPPROTO_TCP, name.number, name.text);
}

void set_tcp_option_number(Socket& sock, int number, int value) {
  // Here what is a std::string, so the composed label is passed without c_str.
  set_int(sock, IPPROTO_TCP, number, value, "TCP option " + std::to_string(number));
}

}  // namespace platform
