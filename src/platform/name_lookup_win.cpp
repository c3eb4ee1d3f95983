// The system's lookup on Windows: getaddrinfo, which cannot be stopped, so the
// time limit is not applied here. The DNS client service gives up by itself
// on a query that no name server answers: with one name server it stops
// querying ten seconds after the first try (Microsoft's "DNS client
// resolution timeouts").
#include "platform/name_lookup.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstring>

#include "platform/winsock_win.h"

namespace platform {

Ipv4Address system_lookup_ipv4(const std::string& host, std::chrono::milliseconds) {
  ensure_winsock();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) throw SocketError("cannot resolve " + host, rc);
  sockaddr_in sa{};
  std::memcpy(&sa, found->ai_addr, sizeof sa);
  freeaddrinfo(found);
  Ipv4Address address;
  std::memcpy(address.data(), &sa.sin_addr, address.size());
  return address;
}

}  // namespace platform
