// Windows only: the call through which DynamicLibrary::load asks the system to
// load a library, replaceable so that tests can stand in for a loader that
// refuses a flag (Windows 7 and Vista without update KB2533623 refuse the
// LOAD_LIBRARY_SEARCH_* flags).
#pragma once

#include <windows.h>

namespace platform {

using LibraryLoader = HMODULE (*)(const wchar_t* path, DWORD flags);

// Makes `loader` the call DynamicLibrary::load uses, nullptr restoring
// LoadLibraryExW; returns the one used before. Not for use during a load.
LibraryLoader set_library_loader(LibraryLoader loader) noexcept;

}  // namespace platform
