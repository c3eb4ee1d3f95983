// SHA-256 digest of a file.
#pragma once

#include <filesystem>
#include <string>

namespace platform {

// The SHA-256 digest of the whole file at `path` as 64 lower-case hexadecimal
// digits. Throws std::runtime_error when the file cannot be read.
std::string sha256_file_hex(const std::filesystem::path& path);

}  // namespace platform
