// Windows only: the call through which the socket layer asks Winsock for a new
// socket, replaceable so that tests can stand in for a Winsock that refuses a
// flag (older Windows versions refuse WSA_FLAG_NO_HANDLE_INHERIT).
#pragma once

#include <winsock2.h>

namespace platform {

using SocketCreator = SOCKET (*)(int family, int type, int protocol, DWORD flags);

// Makes `creator` the call tcp_socket_v4 uses, nullptr restoring WSASocketW;
// returns the one used before. Not for use while sockets are being created.
SocketCreator set_socket_creator(SocketCreator creator) noexcept;

}  // namespace platform
