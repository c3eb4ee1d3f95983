// POSIX keep-alive options; Windows' socket control does not exist here.
#include "platform/keepalive_options.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace platform {
namespace {

int fd(const Socket& sock) { return static_cast<int>(sock.native()); }

// Passes the value as a whole int with its size. A refusal becomes a SocketError that carries
// errno and a label such as "setsockopt SO_KEEPALIVE".
void set_int(Socket& sock, int level, int name, int value, const char* what) {
  if (::setsockopt(fd(sock), level, name, &value, sizeof value) != 0) {
    throw SocketError(std::string("setsockopt ") + what, errno);
  }
}

// len goes in and out as getsockopt requires, and a failure throws with errno.
int get_int(Socket& sock, int level, int name, const char* what) {
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(fd(sock), level, name, &value, &len) != 0) {
    throw SocketError(std::string("getsockopt ") + what, errno);
  }
  return value;
}

struct TcpName {
  int number;
  const char* text;
};

// Maps the enum to the header's constants only when all three are defined. Otherwise, or for a
// value outside the enum, control reaches the throw, so callers get SocketError instead of an
// option number.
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

// Always throws, whatever the arguments, and leaves the socket unchanged.
void set_keepalive_vals(Socket&, std::uint32_t, std::uint32_t, std::uint32_t) {
  throw SocketError("SIO_KEEPALIVE_VALS is not available on this system");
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
  // The temporary label lives until the end of the full expression, so its c_str pointer stays
  // valid through set_int, including while it builds the error.
  set_int(sock, IPPROTO_TCP, number, value, ("TCP option " + std::to_string(number)).c_str());
}

}  // namespace platform
