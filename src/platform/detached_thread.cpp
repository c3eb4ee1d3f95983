// The part of the detached-thread layer that is the same on every system: the
// refusal that tests set to make thread starts fail on demand.
#include "platform/detached_thread.h"

#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>

namespace platform {
namespace {

std::mutex refusal_mutex;
std::shared_ptr<const std::function<bool()>> refusal;

bool refused() {
  std::shared_ptr<const std::function<bool()>> current;
  {
    std::lock_guard lock(refusal_mutex);
    current = refusal;
  }
  return current && (*current)();
}

}  // namespace

void set_thread_start_refusal(std::function<bool()> refuse) {
  auto next = refuse ? std::make_shared<const std::function<bool()>>(std::move(refuse)) : nullptr;
  std::lock_guard lock(refusal_mutex);
  refusal = std::move(next);
}

namespace detail {

void start_native_thread(void (*run)(void*), void* arg) {
  if (refused()) throw std::system_error(EAGAIN, std::generic_category(), "cannot start a thread");
  start_system_thread(run, arg);
}

}  // namespace detail
}  // namespace platform
