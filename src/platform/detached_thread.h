// Starting a background thread that nobody waits for. The body owns what it
// captures; an exception escaping it ends the process, as with std::thread.
// Failing to start throws std::system_error and leaves the body unrun.
#pragma once

#include <functional>

namespace platform {

void start_detached_thread(std::function<void()> body);

}  // namespace platform
