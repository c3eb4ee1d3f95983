// Test support for the proxy name's lookup: one call of lookup_ipv4 with what
// it gave (the address as dotted text, or the failure's text) and how long it
// took.
#pragma once

#include <chrono>
#include <string>

#include "platform/name_lookup.h"

namespace lookup_test {

struct Outcome {
  std::string text;
  std::chrono::steady_clock::duration took{};
};

inline Outcome look_up(const std::string& host, std::chrono::milliseconds bound) {
  const auto start = std::chrono::steady_clock::now();
  Outcome outcome;
  try {
    const platform::Ipv4Address a = platform::lookup_ipv4(host, bound);
    outcome.text = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
                   std::to_string(a[3]);
  } catch (const platform::SocketError& e) {
    outcome.text = e.what();
  }
  outcome.took = std::chrono::steady_clock::now() - start;
  return outcome;
}

}  // namespace lookup_test
