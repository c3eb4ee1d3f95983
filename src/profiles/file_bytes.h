// Reading a profile file's bytes whole, telling a missing file from one that
// exists but could not be read completely. Shared by the store's `read` and
// the window's file loader.
#pragma once

#include <filesystem>
#include <string>

struct FileBytes {
  enum class State { missing, unreadable, read };
  State state = State::missing;
  std::string bytes;
};

// A short read never passes for the whole file: a file whose read stops
// before its size is `unreadable`, as is a folder at that path.
FileBytes read_file_bytes(const std::filesystem::path& path);
