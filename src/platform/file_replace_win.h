// Windows only: the call through which replace_file_contents puts the new file
// in the place of the old one, replaceable so that tests can stand in for a
// ReplaceFileW that fails half way, as another program holding a file can
// make it do.
#pragma once

#include <windows.h>

namespace platform {

// ReplaceFileW's first four parameters: the file replaced, its replacement and
// the name the replaced file is moved to, and the REPLACEFILE_* flags.
using FileReplacer = BOOL (*)(const wchar_t* replaced, const wchar_t* replacement, const wchar_t* backup,
                              DWORD flags);

// Makes `replacer` the call replace_file_contents uses, nullptr restoring
// ReplaceFileW; returns the one used before. Not for use during a save.
FileReplacer set_file_replacer(FileReplacer replacer) noexcept;

}  // namespace platform
