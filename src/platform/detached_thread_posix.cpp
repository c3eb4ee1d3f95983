// POSIX threads detach safely right after their start.
#include "platform/detached_thread.h"

#include <thread>

namespace platform::detail {

void start_native_thread(void (*run)(void*), void* arg) { std::thread(run, arg).detach(); }

}  // namespace platform::detail
