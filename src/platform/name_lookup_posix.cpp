// The system's lookup on POSIX systems: getaddrinfo, which cannot be stopped,
// so the time limit is not applied here.
#include "platform/name_lookup.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace platform {

Ipv4Address system_lookup_ipv4(const std::string& host, std::chrono::milliseconds) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    throw SocketError(std::string("cannot resolve ") + host + ": " + ::gai_strerror(rc));
  }
  sockaddr_in sa{};
  std::memcpy(&sa, found->ai_addr, sizeof sa);
  ::freeaddrinfo(found);
  Ipv4Address address;
  std::memcpy(address.data(), &sa.sin_addr, address.size());
  return address;
}

}  // namespace platform
