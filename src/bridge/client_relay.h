// The client relay: connects one accepted client through its profile's SOCKS5
// proxy to the game host and copies the bytes both ways until both sides have
// ended, or either fails.
#pragma once

#include <string>

#include "profiles/profile_store.h"
#include "platform/socket.h"

// The set-up of one client, run on its own thread: reads the profile through
// `conf`, turns on keep-alive, opens the proxy link, announces the outcome and
// starts the two copy threads. Takes over `client`; reports nothing.
void relay_client(platform::Socket client, const ProfileAccess& conf, const std::string& name);

// Socket options of both sockets of a relayed connection, beyond keep-alive.
// The one place to tune them.
void set_relay_socket_options(platform::Socket& sock);
