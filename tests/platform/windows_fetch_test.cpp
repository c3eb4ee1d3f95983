// The Windows HTTPS fetch under wine against the local test server, which runs
// here on the build machine: fetch_probe.exe from the Windows build fetches
// with a short whole-fetch bound while the server stalls, and must give up
// within that bound wherever the stall falls.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "tls_test_server.h"

#if !defined(VANTREL_WINE) || !defined(VANTREL_WINEPREFIX) || !defined(VANTREL_FETCH_PROBE)
#error "the wine loader, the wine prefix and fetch_probe.exe must be given"
#endif

namespace {

using Behaviour = tls_test::Server::Behaviour;
using namespace std::chrono_literals;

// Wine matches only host names, not IP addresses, against a certificate.
std::string url_of(const tls_test::Server& server) {
  return "https://localhost:" + std::to_string(server.port()) + "/file";
}

// A Linux path as wine's drive Z: shows it.
std::string windows_path(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return "Z:" + path;
}

struct ProbeResult {
  long long took_ms = -1;
  std::string outcome;
};

ProbeResult run_probe(const std::string& url, std::chrono::milliseconds bound) {
  ::setenv("WINEPREFIX", VANTREL_WINEPREFIX, 1);
  ::setenv("WINEDEBUG", "-all", 1);
  ::setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
  ::unsetenv("DISPLAY");
  const std::string command = std::string("'") + VANTREL_WINE + "' '" + VANTREL_FETCH_PROBE + "' '" + url + "' '" +
                              windows_path(tls_test::certificates().ca.string()) + "' " +
                              std::to_string(bound.count()) + " 2>/dev/null </dev/null";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer;
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
    ::pclose(pipe);
  }
  out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
  ProbeResult result;
  std::istringstream lines(out);
  std::string took;
  if (std::getline(lines, took) && std::getline(lines, result.outcome)) result.took_ms = std::atoll(took.c_str());
  return result;
}

TEST(WindowsFetch, FetchesABody) {
  tls_test::Server server;
  server.route("/file", tls_test::ok(std::string(100000, 'b')));
  const ProbeResult result = run_probe(url_of(server), 20s);
  EXPECT_EQ(result.outcome, "ok");
}

class WindowsFetchBoundTest : public testing::TestWithParam<Behaviour> {};

// The slow handshake takes most of the bound before the request is even sent;
// the answer that never comes must then be waited for only the rest of it.
TEST_P(WindowsFetchBoundTest, EndsWithinTheWholeFetchBound) {
  tls_test::Server server;
  server.route("/file", tls_test::ok(std::string(200000, 'b')));
  server.set_behaviour(GetParam());
  server.set_delay(2500ms);
  const auto bound = 4000ms;
  const ProbeResult result = run_probe(url_of(server), bound);
  EXPECT_NE(result.outcome.find("timed out"), std::string::npos) << result.outcome;
  EXPECT_GE(result.took_ms, 0);
  EXPECT_LT(result.took_ms, (bound + 1500ms).count());
}

INSTANTIATE_TEST_SUITE_P(Stalls, WindowsFetchBoundTest,
                         testing::Values(Behaviour::stall_mid_body, Behaviour::slow_handshake_then_silent),
                         [](const auto& info) {
                           return info.param == Behaviour::stall_mid_body ? "MidBody" : "AfterSlowHandshake";
                         });

}  // namespace
