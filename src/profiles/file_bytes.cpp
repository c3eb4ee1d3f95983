// Whole-file reads for the profile file.
#include "profiles/file_bytes.h"

#include <cstdint>
#include <fstream>

FileBytes read_file_bytes(const std::filesystem::path& path) {
  FileBytes result;
  std::error_code ec;
  const auto entry = std::filesystem::symlink_status(path, ec);
  // symlink_status checks the link itself, so a dangling link counts as existing and comes out
  // unreadable, not missing.
  if (ec || !std::filesystem::exists(entry)) return result;
  result.state = FileBytes::State::unreadable;
  if (std::filesystem::is_directory(path, ec)) return result;
  std::ifstream in(path, std::ios::binary);
  char buffer[16384];
  // The last read stops at end of file but still sets gcount, so the final partial chunk is
  // appended.
  while (in && (in.read(buffer, sizeof buffer) || in.gcount() > 0)) {
    result.bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  // A read error looks like an early end of file.
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  // When file_size fails, ec is set and the size comparison is skipped.
  if (!in.is_open() || in.bad() || (!ec && size != result.bytes.size())) {
    result.bytes.clear();
    return result;
  }
  result.state = FileBytes::State::read;
  return result;
}
