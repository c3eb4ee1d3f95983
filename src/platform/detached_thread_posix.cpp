// POSIX threads detach safely right after their start.
#include "platform/detached_thread.h"

#include <system_error>
#include <thread>

namespace platform::detail {

void start_system_thread(void (*run)(void*), void* arg) {
  std::thread thread;
  try {
    thread = std::thread(run, arg);
  } catch (const std::system_error& refusal) {
    throw std::system_error(refusal.code(), "cannot start a thread");
  }
  thread.detach();
}

}  // namespace platform::detail
