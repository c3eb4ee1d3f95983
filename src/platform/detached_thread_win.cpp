// The Windows thread is started with the C runtime's own call and its handle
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

namespace platform::detail {
namespace {

struct Start {
  void (*run)(void*);
  void* arg;
};

unsigned __stdcall run_start(void* raw) {
  Start start = *static_cast<Start*>(raw);
  delete static_cast<Start*>(raw);
  try {
    start.run(start.arg);
  } catch (...) {
    std::terminate();
  }
  return 0;
}

}  // namespace

void start_system_thread(void (*run)(void*), void* arg) {
  auto start = std::make_unique<Start>(Start{run, arg});
  uintptr_t handle = _beginthreadex(nullptr, 0, run_start, start.get(), 0, nullptr);
  if (handle == 0) throw std::system_error(errno, std::generic_category(), "cannot start a thread");
  start.release();  // the new thread owns it now
  CloseHandle(reinterpret_cast<HANDLE>(handle));
}

}  // namespace platform::detail
