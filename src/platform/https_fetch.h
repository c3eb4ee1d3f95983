// Fetching one file over HTTPS, and the uniquely named file that receives it.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

struct FetchOptions {
  // Longest wait for the connection (TCP and TLS handshake) to stand.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // Longest time the whole fetch may take, connection included.
  std::chrono::milliseconds total_timeout{std::chrono::seconds(60)};
  // Tests only: a PEM file of one CA certificate that is trusted in addition
  // to the system's certificate store. Empty in the program.
  std::filesystem::path extra_ca_file;
};

// Fetches `url` (https only) with a GET into the existing file `destination`,
// replacing its content. The server's certificate and host name are verified,
// redirects are followed only to https addresses, no proxy is used, and any
// final status other than 2xx fails. Throws std::runtime_error with a
// description on every failure; `destination` may then hold part of the body.
void https_fetch(const std::string& url, const std::filesystem::path& destination,
                 const FetchOptions& options = {});

// Creates a new empty file in `folder` whose name starts with `prefix` and
// that did not exist before (created exclusively), and returns its path.
// Throws std::runtime_error when no such file can be created.
std::filesystem::path create_unique_file(const std::filesystem::path& folder,
                                         std::string_view prefix);

}  // namespace platform
