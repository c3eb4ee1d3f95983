// Windows: a GUI process started without a console or redirection has no
// standard handles; each missing one becomes the NUL device, for the C
// runtime's stream and for the process's standard handle alike. A write to a
// pipe whose reader has gone fails by itself; there is no signal to ignore.
#include "platform/std_streams.h"

#include <windows.h>

#include <cstdio>
#include <io.h>

namespace platform {
namespace {

bool has_handle(DWORD which) {
  HANDLE handle = GetStdHandle(which);
  return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

void attach_null(DWORD which, FILE* stream, const wchar_t* mode) {
  if (has_handle(which)) return;
  FILE* reopened = nullptr;
  if (_wfreopen_s(&reopened, L"NUL", mode, stream) != 0 || reopened == nullptr) return;
  const intptr_t os_handle = _get_osfhandle(_fileno(reopened));
  if (os_handle != -1) SetStdHandle(which, reinterpret_cast<HANDLE>(os_handle));
}

}  // namespace

void attach_missing_std_streams() {
  attach_null(STD_INPUT_HANDLE, stdin, L"r");
  attach_null(STD_OUTPUT_HANDLE, stdout, L"w");
  attach_null(STD_ERROR_HANDLE, stderr, L"w");
}

void ignore_broken_pipes() {}

}  // namespace platform
