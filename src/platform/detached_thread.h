// Starting a background thread that nobody waits for, called like the
// std::thread constructor: the callable and its arguments are moved into the
// new thread and invoked there as rvalues, so move-only arguments work.
// Failing to start throws std::system_error ("cannot start a thread: ...")
// and runs nothing: the callable and its arguments are destroyed on the
// caller's thread before the throw. An exception escaping the body ends the
// process, as with std::thread.
#pragma once

#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

namespace platform {
namespace detail {

// Runs run(arg) on a new thread whose handle is released at once; asks the
// refusal set below first.
void start_native_thread(void (*run)(void*), void* arg);
// The system's half of start_native_thread.
void start_system_thread(void (*run)(void*), void* arg);

}  // namespace detail

template <class Function, class... Args>
void start_detached_thread(Function&& function, Args&&... args) {
  using Call = std::tuple<std::decay_t<Function>, std::decay_t<Args>...>;
  auto call = std::make_unique<Call>(std::forward<Function>(function), std::forward<Args>(args)...);
  detail::start_native_thread(
      [](void* raw) {
        std::unique_ptr<Call> owned(static_cast<Call*>(raw));
        std::apply([](auto&&... parts) { std::invoke(std::move(parts)...); }, std::move(*owned));
      },
      call.get());
  call.release();  // the new thread owns it now
}

// For tests: while `refuse` is set, every thread start asks it first, and when
// it answers true the start fails as the system's refusal would (EAGAIN).
// It may be called from any thread at once. An empty function lifts it.
void set_thread_start_refusal(std::function<bool()> refuse);

}  // namespace platform
