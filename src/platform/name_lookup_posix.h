// POSIX only: the name server that the system lookup asks, replaceable so that
// tests can point it at a scripted server on loopback.
#pragma once

#include <string>

namespace platform {

// Makes later system lookups ask only the name server at `server`, an IPv4
// address and port ("127.0.0.1:5353"), over UDP and TCP alike, instead of the
// name servers of the system's configuration; the hosts file is still read
// first. An empty text puts the system's name servers back.
void replace_name_server(const std::string& server);

}  // namespace platform
