// Looking up the proxy's name: the IPv4 address the system's resolver gives,
// within a bound of each caller's own. Callers of one name share the lookups
// that run, and a lookup that never answers does not make its name unusable:
// callers after it start fresh ones, a few at most per name.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "platform/socket.h"

namespace platform {

// Thrown by a lookup whose time limit passed before the resolver said
// anything about the name: no answer, and no failure either.
class LookupTimedOut : public SocketError {
 public:
  using SocketError::SocketError;
};

// The first IPv4 address the system's resolver gives for `host`, from the
// system's resolver configuration (the hosts file first, then the name
// servers). Where the lookup can be stopped (every system but Windows) it
// ends with LookupTimedOut once `limit` has passed; on Windows it waits as
// long as the system's DNS client does. Throws SocketError when the resolver
// gives no address.
Ipv4Address system_lookup_ipv4(const std::string& host, std::chrono::milliseconds limit);

// Lookups of one name that run at the same time, at most.
inline constexpr std::size_t max_lookups_per_name = 4;

// The IPv4 address of `host`: an address text at once, a name through the
// current lookup within `timeout`. Each lookup runs on a thread of its own.
// A caller joins the newest running lookup of its name while that lookup is
// younger than the caller's bound; otherwise it starts a fresh one, which
// later callers join, unless max_lookups_per_name of them run already, when
// it joins the newest. A lookup is given the bound of the caller that started
// it as its limit; one that ends at that limit is no answer, and a caller
// with time left goes round again. A failure reaches every caller waiting for
// that lookup. A lookup still running when its callers have given up finishes
// on its own thread, and its answer is dropped; no answer is kept once given.
// Throws SocketError when the lookup fails or the bound passes.
Ipv4Address lookup_ipv4(const std::string& host, std::chrono::milliseconds timeout);

// How lookup_ipv4 looks names up: system_lookup_ipv4 unless replaced, which
// only tests do (with a lookup that never answers, say). An empty function
// puts the system's lookup back. Callers after a replacement never wait for
// a lookup of the function before it.
using Ipv4Lookup = std::function<Ipv4Address(const std::string& host, std::chrono::milliseconds limit)>;
void replace_ipv4_lookup(Ipv4Lookup lookup);

}  // namespace platform
