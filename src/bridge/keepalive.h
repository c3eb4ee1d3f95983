// TCP keep-alive for one socket, with the idle time before the first probe
// set through the running system's own options.
#pragma once

#include <cstdint>
#include <string>

#include "platform/socket.h"

// Turns keep-alive on for `sock` (nothing when it is null) and sets the idle
// time to `seconds`. Throws only when SO_KEEPALIVE itself is refused or the
// system's name cannot be learnt; a refused system-specific option is logged
// on the logger "keepalive" and swallowed.
void enable_keepalive(platform::Socket* sock, std::int64_t seconds = 30);

// The same for the system named `system` ("Windows", "Linux", "Darwin" or any
// other name, which sets SO_KEEPALIVE only).
void enable_keepalive_for_system(const std::string& system, platform::Socket* sock,
                                 std::int64_t seconds);
