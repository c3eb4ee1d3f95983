// The HTTPS fetch against a local server with a certificate made for the test:
// what it accepts, what it refuses, and its time-out.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "platform/https_fetch.h"
#include "speech/test_folder.h"
#include "tls_test_server.h"

namespace {

using Behaviour = tls_test::Server::Behaviour;
using namespace std::chrono_literals;

// Reads the file as raw bytes, so embedded NULs and CR/LF pairs compare exactly; a file that can't
// be opened yields an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Adds the test server's CA file as trusted and sets bounds well above what a local fetch needs,
// so only a hang would trip them.
platform::FetchOptions trusting_test_ca() {
  platform::FetchOptions options;
  options.extra_ca_file = tls_test::certificates().ca;
  options.connect_timeout = 5s;
  options.total_timeout = 20s;
  return options;
}

class HttpsFetchTest : public testing::Test {
 protected:
  // Each test starts with a destination already holding "old content", so a fetch that writes
  // nothing shows up as a mismatch rather than as an empty file.
  void SetUp() override {
    destination_ = platform::create_unique_file(folder_.path(), "download");
    std::ofstream(destination_) << "old content";
  }

  // The description of the fetch's failure, or "" when it succeeded.
  std::string fetch_failure(const std::string& url, const platform::FetchOptions& options) {
    // Only std::runtime_error is turned into text; any other exception escapes and fails the test
    // outright.
    try {
      platform::https_fetch(url, destination_, options);
      return "";
    } catch (const std::runtime_error& failure) {
      return failure.what();
    }
  }

  speech_test::TestFolder folder_;
  std::filesystem::path destination_;
};

TEST_F(HttpsFetchTest, WritesTheBodyOfASuccessfulAnswer) {
  tls_test::Server server;
  // The explicit length of 13 keeps the embedded NUL in the string; with the NUL, a high byte and
  // CR/LF ahead of 200000 more bytes, a text-mode write or a copy that stops at a NUL would change
  // what lands on disk.
  const std::string body = std::string("MZ\0\x90 binary\r\n", 13) + std::string(200000, 'x');
  server.route("/updator/nvdaControllerClient32.dll", tls_test::ok(body));
  // /moved redirects to the file's full address, so the second round checks that the redirect is
  // followed to the same body.
  server.route("/moved", tls_test::redirect(server.url("/updator/nvdaControllerClient32.dll")));

  for (const char* path : {"/updator/nvdaControllerClient32.dll", "/moved"}) {
    SCOPED_TRACE(path);
    // Each round resets the destination, so the redirect round must write the body itself rather
    // than pass on the first round's result.
    std::ofstream(destination_) << "old content";
    EXPECT_EQ(fetch_failure(server.url(path), trusting_test_ca()), "");
    EXPECT_EQ(read_file(destination_), body);
  }
}

// One refused fetch: what /file serves, how the server behaves, whether its certificate names
// another host, whether the test CA is trusted, and the text the failure must contain.
struct RefusedCase {
  std::string name;
  std::string answer;     // served at /file
  Behaviour behaviour;
  bool wrong_host_name;
  bool trust_test_ca;
  std::string path;       // requested path, or a full address when it has a scheme
  std::string expected;   // a piece of the failure's description
};

// Prints a case by its name in gtest output.
void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class HttpsFetchRefusedTest : public HttpsFetchTest, public testing::WithParamInterface<RefusedCase> {};

TEST_P(HttpsFetchRefusedTest, FailsWithADescription) {
  const RefusedCase& c = GetParam();
  tls_test::Server server(c.wrong_host_name);
  server.route("/file", c.answer);
  // A redirect to plain http on the same port, which the RedirectToPlainHttp case requests.
  server.route("/to-http", tls_test::redirect("http://127.0.0.1:" + std::to_string(server.port()) + "/file"));
  server.set_behaviour(c.behaviour);
  // Cases that don't trust the test CA start from default options, so the server's certificate
  // comes from an authority the fetch doesn't know.
  platform::FetchOptions options = c.trust_test_ca ? trusting_test_ca() : platform::FetchOptions{};
  options.connect_timeout = 5s;
  // A silent server ends only by time-out, so its bound is cut to 1 s to keep the run short; the
  // others get 20 s.
  options.total_timeout = c.behaviour == Behaviour::silent ? 1s : 20s;

  // A path holding "://" is used as the whole address, which lets PlainHttpAddress name port 9
  // without going through the server.
  std::string url = c.path.find("://") != std::string::npos ? c.path : server.url(c.path);
  std::string failure = fetch_failure(url, options);
  EXPECT_NE(failure, "");
  EXPECT_NE(failure.find(c.expected), std::string::npos) << failure;
}

const std::string kBody(50000, 'b');

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpsFetchRefusedTest,
    testing::Values(
        RefusedCase{"NotFound", tls_test::ok(kBody), Behaviour::answer, false, true, "/missing", "404"},
        RefusedCase{"ServerError", tls_test::status(500, "Internal Server Error"), Behaviour::answer, false, true,
                    "/file", "500"},
        RefusedCase{"NotModified", tls_test::status(304, "Not Modified"),
                    Behaviour::answer, false, true, "/file", "304"},
        RefusedCase{"RedirectToPlainHttp", "", Behaviour::answer, false, true, "/to-http", "http"},
        RefusedCase{"PlainHttpAddress", "", Behaviour::answer, false, true, "http://127.0.0.1:9/file", "http"},
        RefusedCase{"UnknownCertificateAuthority", tls_test::ok(kBody), Behaviour::answer, false, false, "/file",
                    "certificate"},
        RefusedCase{"CertificateForAnotherHost", tls_test::ok(kBody), Behaviour::answer, true, true, "/file",
                    "127.0.0.1"},
        RefusedCase{"ClosesEarly", tls_test::ok(kBody), Behaviour::close_early, false, true, "/file", "closed"},
        RefusedCase{"SilentServer", tls_test::ok(kBody), Behaviour::silent, false, true, "/file", "timed out"}),
    [](const auto& info) { return info.param.name; });

// The bound holds for the whole fetch, wherever the server stalls: mid-body, or
// answering nothing after a handshake that already took most of the time.
class HttpsFetchBoundTest : public HttpsFetchTest, public testing::WithParamInterface<Behaviour> {};

TEST_P(HttpsFetchBoundTest, EndsWithinTheWholeFetchBound) {
  tls_test::Server server;
  server.route("/file", tls_test::ok(kBody));
  server.set_behaviour(GetParam());
  // The 1500 ms delay uses most of the 2500 ms bound, and the check allows 1 s over it (3500 ms);
  // a bound that restarted after the delay would run to about 4000 ms and fail.
  server.set_delay(1500ms);
  platform::FetchOptions options = trusting_test_ca();
  options.total_timeout = 2500ms;

  const auto start = std::chrono::steady_clock::now();
  const std::string failure = fetch_failure(server.url("/file"), options);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(failure.find("timed out"), std::string::npos) << failure;
  EXPECT_LT(took, options.total_timeout + 1s);
}

INSTANTIATE_TEST_SUITE_P(Stalls, HttpsFetchBoundTest,
                         testing::Values(Behaviour::stall_mid_body, Behaviour::slow_handshake_then_silent),
                         [](const auto& info) {
                           return info.param == Behaviour::stall_mid_body ? "MidBody" : "AfterSlowHandshake";
                         });

TEST_F(HttpsFetchTest, NothingListening) {
  int port;
  {
    // The server is destroyed when the block ends, so the port was just in use and now has nothing
    // listening.
    tls_test::Server gone;
    port = gone.port();
  }
  std::string failure = fetch_failure("https://127.0.0.1:" + std::to_string(port) + "/file", trusting_test_ca());
  EXPECT_NE(failure, "");
}

TEST_F(HttpsFetchTest, UnwritableDestination) {
  tls_test::Server server;
  server.route("/file", tls_test::ok(kBody));
  // The folder doesn't exist, so the fetch can't write its result and must report a failure.
  destination_ = folder_.path() / "no-such-folder" / "file";
  EXPECT_NE(fetch_failure(server.url("/file"), trusting_test_ca()), "");
}

}  // namespace
