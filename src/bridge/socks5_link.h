// The SOCKS5 client of the relay: one connection to the proxy over IPv4, the
// method selection, user name and password authentication when both are set,
// and one CONNECT to the game host, whose name the proxy resolves.
#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/socket.h"

namespace socks5 {

// How long looking the proxy's name up and connecting to it may take together,
// and then the whole exchange up to the end of the CONNECT reply. Running out
// counts as a failed link.
inline constexpr std::chrono::milliseconds PROXY_CONNECT_TIMEOUT{15'000};
inline constexpr std::chrono::milliseconds PROXY_EXCHANGE_TIMEOUT{15'000};

// A link that could not be set up. The text never holds the user name or the password.
class LinkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct LinkSettings {
  std::string proxy_host;
  std::int64_t proxy_port = 0;  // 0: 1080
  std::string user;
  std::string password;
  std::string host;
  std::int64_t port = 0;
};

using Bytes = std::vector<std::uint8_t>;

// 05 01 00, or 05 02 00 02 when the user name and password are offered.
Bytes method_selection(bool offer_password);
// The RFC 1929 request; LinkError when either part is longer than 255 bytes.
Bytes auth_request(const std::string& user, const std::string& password);
// The CONNECT request for `host` (an IPv4 or IPv6 address text, else a host
// name sent in its IDNA 2003 ASCII form) and `port`; LinkError when it cannot
// be formed.
Bytes connect_request(const std::string& host, std::int64_t port);
// The ASCII form of a host name: an all-ASCII name unchanged, any other name
// label by label through ToASCII; LinkError for an empty or over-long label,
// a label with no ASCII form, or a result longer than 255 bytes.
std::string host_name_to_ascii(const std::string& host);

// Connects `remote` (a new, unconnected IPv4 TCP socket) to the proxy, whose
// name is looked up within `connect_timeout`, and sets up the link. On return exactly the proxy's replies have been read from
// `remote`. Throws LinkError or platform::SocketError.
void open_link(platform::Socket& remote, const LinkSettings& settings,
               std::chrono::milliseconds connect_timeout = PROXY_CONNECT_TIMEOUT,
               std::chrono::milliseconds exchange_timeout = PROXY_EXCHANGE_TIMEOUT);

}  // namespace socks5
