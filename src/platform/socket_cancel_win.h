// Windows only: the call through which the socket layer ends a receive or
// send that another thread waits in, replaceable so that tests can stand in
// for a cancel that comes before that call has reached the system and so
// finds nothing to end.
#pragma once

#include <windows.h>

namespace platform {

using IoCanceller = BOOL(WINAPI*)(HANDLE file, LPOVERLAPPED overlapped);

// Makes `canceller` the call end_waiting_calls uses, nullptr restoring
// CancelIoEx; returns the one used before.
IoCanceller set_io_canceller(IoCanceller canceller) noexcept;

}  // namespace platform
