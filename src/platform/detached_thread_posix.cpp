// POSIX threads detach safely after their start.
#include "platform/detached_thread.h"

#include <thread>

namespace platform {

void start_detached_thread(std::function<void()> body) { std::thread(std::move(body)).detach(); }

}  // namespace platform
