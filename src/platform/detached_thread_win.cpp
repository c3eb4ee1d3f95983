// The Windows thread is started with the system's own call and its handle
// closed at once. std::thread is not used here: the pthreads layer under it
// (winpthreads) can recycle a thread's record while the thread is still
// ending, and a detach that races that end fails with ESRCH, which
// std::thread::detach turns into an exception.
#include "platform/detached_thread.h"

#include <windows.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <process.h>
#include <system_error>

namespace platform {
namespace {

unsigned __stdcall run_body(void* raw) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(raw));
  try {
    (*body)();
  } catch (...) {
    std::terminate();
  }
  return 0;
}

}  // namespace

void start_detached_thread(std::function<void()> body) {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  uintptr_t handle = _beginthreadex(nullptr, 0, run_body, owned.get(), 0, nullptr);
  if (handle == 0) throw std::system_error(errno, std::generic_category(), "cannot start a thread");
  owned.release();  // the thread owns the body now
  CloseHandle(reinterpret_cast<HANDLE>(handle));
}

}  // namespace platform
