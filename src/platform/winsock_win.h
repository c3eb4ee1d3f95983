// Windows only: Winsock, started once for the process by the first part of
// the platform layer that needs it.
#pragma once

namespace platform {

// Starts Winsock the first time; throws SocketError when it cannot start.
void ensure_winsock();

}  // namespace platform
