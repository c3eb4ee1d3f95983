// Ports that a test picks now and binds or connects to later come from below
// the systems' ephemeral ranges (Linux 32768 and up, Windows 49152 and up).
// A server that another test process binds to port 0 in the meantime then
// never takes such a port, so parallel test processes cannot meet on one.
#pragma once

#include <cstdint>
#include <random>

namespace test_ports {

inline constexpr std::uint16_t first_candidate = 20000;
inline constexpr std::uint16_t candidate_count = 12000;

// A random candidate; the caller checks that it can bind it.
inline std::uint16_t next_candidate() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return static_cast<std::uint16_t>(first_candidate + rng() % candidate_count);
}

}  // namespace test_ports
