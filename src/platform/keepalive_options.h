// The system-specific keep-alive options of a TCP socket. Each call throws
// SocketError when the system refuses the option or does not have it.
#pragma once

#include <cstdint>

#include "platform/socket.h"

namespace platform {

// SO_KEEPALIVE at SOL_SOCKET.
void set_keepalive_flag(Socket& sock, int value);
int keepalive_flag(Socket& sock);

// Windows' SIO_KEEPALIVE_VALS socket control: on/off, the idle time and the
// probe interval, both in milliseconds.
void set_keepalive_vals(Socket& sock, std::uint32_t on, std::uint32_t time_ms,
                        std::uint32_t interval_ms);

// The keep-alive options at IPPROTO_TCP that Linux names TCP_KEEPIDLE,
// TCP_KEEPINTVL and TCP_KEEPCNT.
enum class TcpKeepalive { idle, interval, count };
void set_tcp_keepalive(Socket& sock, TcpKeepalive option, int value);
int tcp_keepalive(Socket& sock, TcpKeepalive option);

// An integer option at IPPROTO_TCP given by its number, for systems whose
// headers may not name it (macOS's TCP_KEEPALIVE is 16).
void set_tcp_option_number(Socket& sock, int number, int value);

}  // namespace platform
