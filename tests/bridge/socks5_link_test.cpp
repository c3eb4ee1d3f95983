// The SOCKS5 link against a scripted peer that checks every byte it receives
// and answers with good, odd and hostile replies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <ostream>
#include <string>

#include "bridge/socks5_link.h"
#include "bridge_test_support.h"
#include "platform/name_lookup.h"

namespace {

using namespace bridge_test;
using socks5::LinkSettings;

// Turns each int into one byte, keeping its low eight bits, then appends the raw bytes of text, so
// b({0x01, 0x04}, "user") gives six bytes.
Bytes b(std::initializer_list<int> values, const std::string& text = "") {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// Joins the parts in order, so a case can give everything the proxy should receive as one
// sequence.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// SOCKS5 greetings: version 5, the number of methods, then the methods, with 0x00 for none and
// 0x02 for user name and password. The first three cases show that the second greeting is sent
// only when both user and password are non-empty.
const Bytes no_auth_offer = b({0x05, 0x01, 0x00});
const Bytes auth_offer = b({0x05, 0x02, 0x00, 0x02});
const Bytes connect_10_1_2_3_80 = b({0x05, 0x01, 0x00, 0x01, 0x0A, 0x01, 0x02, 0x03, 0x00, 0x50});
// Credentials sub-negotiation: version 1, length 4 and user, then length 6 and secret, thirteen
// bytes in all.
const Bytes auth_user_secret = b({0x01, 0x04}, "user" "\x06" "secret");
const Bytes reply_ok_v4 = b({0x05, 0x00, 0x00, 0x01, 127, 0, 0, 1, 0x1F, 0x90});

// One scripted exchange: the credentials given to the link, the peer's script, and what each side
// must end up with.
struct LinkCase {
  const char* label;
  std::string user, password;
  // In these cases each step's count equals the length of the request it answers (3 or 4 for the
  // greeting, 13 for credentials, 10 for the connect), and its bytes are the peer's answer.
  std::vector<Step> script;
  Bytes proxy_receives;  // everything, up to the end of stream after the link
  bool link_up;
  std::string host_bytes_after = "";  // what the remote socket reads after the link
  // Makes failure messages print the case label instead of the raw fields.
  friend void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.label; }
};

class Socks5Link : public ::testing::TestWithParam<LinkCase> {};

TEST_P(Socks5Link, ExchangesExactlyTheseBytes) {
  const LinkCase& c = GetParam();
  ScriptedProxy proxy(c.script);
  LinkSettings settings{"127.0.0.1", proxy.port(), c.user, c.password, "10.1.2.3", 80};

  platform::Socket remote = platform::tcp_socket_v4();
  bool up = false;
  try {
    socks5::open_link(remote, settings, 5s, 5s);
    up = true;
  } catch (const std::exception& e) {
    // Whatever the failure, its message must not contain the password.
    EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
  }
  EXPECT_EQ(up, c.link_up);
  // Checks that the link reads no bytes past the reply; anything that follows must still reach the
  // caller.
  if (up && !c.host_bytes_after.empty()) {
    EXPECT_EQ(read_text(remote, c.host_bytes_after.size()), c.host_bytes_after);
  }
  // Closing first gives the peer its end of stream, so received(0) holds all that the first
  // connection sent.
  remote.close();
  EXPECT_EQ(proxy.received(0), c.proxy_receives);
}

// bound_address_name shows that a reserved byte of 0x07 is accepted. Name and IPv6 replies must be
// skipped by their own lengths (1 + 4 name bytes + 2 port, or 16 + 2) so that "after" is left. The
// cut-short cases end before the announced length, for example a name length of 9 with only five
// bytes.
INSTANTIATE_TEST_SUITE_P(
    Replies, Socks5Link,
    ::testing::Values(
        LinkCase{"no_auth", "", "", {{3, b({0x05, 0x00})}, {10, reply_ok_v4}},
                 cat({no_auth_offer, connect_10_1_2_3_80}), true},
        LinkCase{"user_without_password", "user", "", {{3, b({0x05, 0x00})}, {10, reply_ok_v4}},
                 cat({no_auth_offer, connect_10_1_2_3_80}), true},
        LinkCase{"password_without_user", "", "secret", {{3, b({0x05, 0x00})}, {10, reply_ok_v4}},
                 cat({no_auth_offer, connect_10_1_2_3_80}), true},
        LinkCase{"auth_chosen", "user", "secret",
                 {{4, b({0x05, 0x02})}, {13, b({0x01, 0x00})}, {10, reply_ok_v4}},
                 cat({auth_offer, auth_user_secret, connect_10_1_2_3_80}), true},
        LinkCase{"auth_offered_none_chosen", "user", "secret", {{4, b({0x05, 0x00})}, {10, reply_ok_v4}},
                 cat({auth_offer, connect_10_1_2_3_80}), true},
        LinkCase{"auth_rejected", "user", "secret", {{4, b({0x05, 0x02})}, {13, b({0x01, 0x01})}},
                 cat({auth_offer, auth_user_secret}), false},
        LinkCase{"auth_reply_wrong_version", "user", "secret", {{4, b({0x05, 0x02})}, {13, b({0x05, 0x00})}},
                 cat({auth_offer, auth_user_secret}), false},
        LinkCase{"no_acceptable_method", "", "", {{3, b({0x05, 0xFF})}}, no_auth_offer, false},
        LinkCase{"unoffered_auth_chosen", "", "", {{3, b({0x05, 0x02})}}, no_auth_offer, false},
        LinkCase{"other_method_chosen", "user", "secret", {{4, b({0x05, 0x01})}}, auth_offer, false},
        LinkCase{"method_choice_wrong_version", "", "", {{3, b({0x04, 0x00})}}, no_auth_offer, false},
        LinkCase{"connect_refused_code_5", "", "", {{3, b({0x05, 0x00})}, {10, b({0x05, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0, 0})}},
                 cat({no_auth_offer, connect_10_1_2_3_80}), false},
        LinkCase{"connect_reply_wrong_version", "", "", {{3, b({0x05, 0x00})}, {10, b({0x04, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0})}},
                 cat({no_auth_offer, connect_10_1_2_3_80}), false},
        LinkCase{"bound_address_name", "", "", {{3, b({0x05, 0x00})}, {10, b({0x05, 0x00, 0x07, 0x03, 0x04}, "host\x12\x34" "after")}},
                 cat({no_auth_offer, connect_10_1_2_3_80}), true, "after"},
        LinkCase{"bound_address_ipv6", "", "", {{3, b({0x05, 0x00})}, {10, cat({b({0x05, 0x00, 0x00, 0x04}), Bytes(18, 0x01), b({}, "after")})}},
                 cat({no_auth_offer, connect_10_1_2_3_80}), true, "after"},
        LinkCase{"bound_address_unknown_type", "", "", {{3, b({0x05, 0x00})}, {10, b({0x05, 0x00, 0x00, 0x02, 0, 0, 0, 0, 0, 0})}},
                 cat({no_auth_offer, connect_10_1_2_3_80}), false},
        LinkCase{"reply_and_host_bytes_in_one_packet", "", "", {{3, b({0x05, 0x00})}, {10, cat({reply_ok_v4, b({}, "HELLO")})}},
                 cat({no_auth_offer, connect_10_1_2_3_80}), true, "HELLO"},
        LinkCase{"method_choice_cut_short", "", "", {{3, b({0x05})}}, no_auth_offer, false},
        LinkCase{"connect_reply_cut_short", "", "", {{3, b({0x05, 0x00})}, {10, b({0x05, 0x00, 0x00, 0x01, 127, 0})}},
                 cat({no_auth_offer, connect_10_1_2_3_80}), false},
        LinkCase{"name_reply_cut_short", "", "", {{3, b({0x05, 0x00})}, {10, b({0x05, 0x00, 0x00, 0x03, 0x09}, "short")}},
                 cat({no_auth_offer, connect_10_1_2_3_80}), false}),
    [](const auto& info) { return std::string(info.param.label); });

// Replies that come a byte at a time are read just as well.
TEST(Socks5LinkReplies, ArriveInPieces) {
  std::vector<Step> script = {{3, b({0x05})}, {0, b({0x00})}, {10, b({0x05, 0x00})}, {0, b({0x00, 0x01, 1})},
                              {0, b({2, 3})}, {0, b({4, 0x00})}, {0, b({0x50}, "x")}};
  ScriptedProxy proxy(script);
  platform::Socket remote = platform::tcp_socket_v4();
  socks5::open_link(remote, {"127.0.0.1", proxy.port(), "", "", "10.1.2.3", 80}, 5s, 5s);
  EXPECT_EQ(read_text(remote, 1), "x");
}

// A proxy that takes the connection and never answers ends the link when the
// exchange's bound runs out.
TEST(Socks5LinkReplies, SilentProxyHitsTheBound) {
  std::promise<void> never;
  // The peer reads the 3-byte greeting and then waits on a future that is set only afterwards.
  // With no answer coming, the 200 ms exchange bound has to end open_link.
  ScriptedProxy proxy({{3, {}, never.get_future().share()}});
  platform::Socket remote = platform::tcp_socket_v4();
  EXPECT_THROW(socks5::open_link(remote, {"127.0.0.1", proxy.port(), "", "", "10.1.2.3", 80}, 5s, 200ms),
               socks5::LinkError);
  remote.close();
  // Set only after close so that the peer's thread can finish once the link has given up.
  never.set_value();
  EXPECT_EQ(proxy.received(0), no_auth_offer);
}

struct EarlyFailure {
  const char* label;
  LinkSettings settings;  // proxy_port 0 is replaced by the peer's port unless `keep_port`
  // When false, the failure comes before any connection, and the peer must count none.
  bool reaches_proxy;
  Bytes proxy_receives;
  friend void PrintTo(const EarlyFailure& c, std::ostream* os) { *os << c.label; }
};

class Socks5LinkRefusedRequest : public ::testing::TestWithParam<EarlyFailure> {};

// Requests that cannot be formed fail before anything is sent for them; some
// of them before the proxy is even reached.
TEST_P(Socks5LinkRefusedRequest, FailsWithoutSendingIt) {
  const EarlyFailure& c = GetParam();
  // The peer chooses the method that matches the greeting it will get: 0x00 after 3 bytes and 0x02
  // after the 4-byte offer with credentials. Each failure therefore comes from forming the next
  // request, not from the choice.
  ScriptedProxy proxy({{c.settings.user.empty() ? 3u : 4u, b({0x05, c.settings.user.empty() ? 0x00 : 0x02})}});
  LinkSettings settings = c.settings;
  // Only an exact 0 is replaced; -1 and 65536 are kept, so the link itself must reject them.
  if (settings.proxy_port == 0) settings.proxy_port = proxy.port();
  platform::Socket remote = platform::tcp_socket_v4();
  EXPECT_THROW(socks5::open_link(remote, settings, 5s, 5s), std::exception);
  remote.close();
  if (c.reaches_proxy) {
    EXPECT_EQ(proxy.received(0), c.proxy_receives);
  } else {
    EXPECT_EQ(proxy.connections(), 0u);
  }
}

// The first five cases fail before connecting. The rest fail after the greeting and before their
// request: port 65536, a 64-byte label, the name the label calls without IDNA form, and a 256-byte
// user name that does not fit the one-byte length.
INSTANTIATE_TEST_SUITE_P(
    Cases, Socks5LinkRefusedRequest,
    ::testing::Values(
        EarlyFailure{"empty_remote_host", {"127.0.0.1", 0, "", "", "", 80}, false, {}},
        EarlyFailure{"bracketed_remote_host", {"127.0.0.1", 0, "", "", "[::1]", 80}, false, {}},
        EarlyFailure{"proxy_port_negative", {"127.0.0.1", -1, "", "", "game.example", 80}, false, {}},
        EarlyFailure{"proxy_port_too_big", {"127.0.0.1", 65536, "", "", "game.example", 80}, false, {}},
        EarlyFailure{"proxy_over_ipv6", {"::1", 0, "", "", "game.example", 80}, false, {}},
        EarlyFailure{"remote_port_too_big", {"127.0.0.1", 0, "", "", "game.example", 65536}, true, no_auth_offer},
        EarlyFailure{"label_too_long", {"127.0.0.1", 0, "", "", std::string(64, 'a') + ".example", 80}, true, no_auth_offer},
        EarlyFailure{"name_without_idna_form", {"127.0.0.1", 0, "", "", "a\xEF\xBF\xBD" ".example", 80}, true, no_auth_offer},
        EarlyFailure{"user_too_long", {"127.0.0.1", 0, std::string(256, 'u'), "secret", "game.example", 80}, true, auth_offer}),
    [](const auto& info) { return std::string(info.param.label); });

// A proxy port of 0 means 1080.
TEST(Socks5LinkProxy, PortZeroMeans1080) {
  platform::Socket at_1080 = platform::tcp_socket_v4();
  platform::set_listener_options(at_1080);
  // If 1080 cannot be bound here, the test is skipped rather than failed.
  try {
    platform::bind_v4(at_1080, "127.0.0.1", 1080);
    platform::listen_on(at_1080, 1);
  } catch (const platform::SocketError&) {
    GTEST_SKIP() << "port 1080 is taken here";
  }
  platform::Listener listener(std::move(at_1080));
  // A minimal proxy on 1080 that checks the greeting and connect bytes and answers both. An empty
  // accept ends it without checks.
  std::thread peer([&] {
    std::optional<platform::Socket> conn = listener.accept();
    if (!conn) return;
    EXPECT_EQ(read_bytes(*conn, 3), no_auth_offer);
    send_bytes(*conn, b({0x05, 0x00}));
    EXPECT_EQ(read_bytes(*conn, 10), connect_10_1_2_3_80);
    send_bytes(*conn, reply_ok_v4);
  });
  platform::Socket remote = platform::tcp_socket_v4();
  // A port of 0 must take the link to the listener on 1080.
  EXPECT_NO_THROW(socks5::open_link(remote, {"127.0.0.1", 0, "", "", "10.1.2.3", 80}, 5s, 5s));
  peer.join();
}

// The proxy given by a name: the link goes to the address the lookup gives,
// and a lookup that fails, or never answers, fails the link within the bound
// for reaching the proxy.
enum class LookupBehaviour { answers, fails, never_answers };

struct ProxyNameCase {
  const char* label;
  LookupBehaviour lookup;
  friend void PrintTo(const ProxyNameCase& c, std::ostream* os) { *os << c.label; }
};

class Socks5LinkProxyName : public ::testing::TestWithParam<ProxyNameCase> {
 protected:
  // Hands replace_ipv4_lookup an empty function after each case, so the stub set in the test does
  // not carry into other tests.
  ~Socks5LinkProxyName() override { platform::replace_ipv4_lookup({}); }
};

TEST_P(Socks5LinkProxyName, LookupWithinTheConnectBound) {
  const LookupBehaviour behaviour = GetParam().lookup;
  ScriptedProxy proxy({{3, b({0x05, 0x00})}, {10, reply_ok_v4}});
  // A lookup that never answers is let go once the test is over; 30 s is
  // only a backstop should the caller wait for it.
  std::promise<void> test_over;
  // Sets test_over on every exit from the test, including the early return and failed assertions,
  // which releases a lookup that is still waiting.
  struct Release {
    std::promise<void>& over;
    ~Release() { over.set_value(); }
  } release{test_over};
  // The stub keeps its own copy of the shared future, so its wait stays valid however long the
  // stub runs.
  platform::replace_ipv4_lookup(
      [behaviour, over = test_over.get_future().share()](const std::string& host,
                                                         std::chrono::milliseconds) -> platform::Ipv4Address {
        if (behaviour == LookupBehaviour::never_answers) over.wait_for(30s);
        if (behaviour == LookupBehaviour::answers && host == "proxy.example") return {127, 0, 0, 1};
        throw platform::SocketError("cannot resolve " + host + ": no answer");
      });

  platform::Socket remote = platform::tcp_socket_v4();
  const LinkSettings settings{"proxy.example", proxy.port(), "", "", "10.1.2.3", 80};
  const auto start = std::chrono::steady_clock::now();
  if (behaviour == LookupBehaviour::answers) {
    // The 500 ms bound for reaching the proxy also covers the name lookup.
    socks5::open_link(remote, settings, 500ms, 5s);
    remote.close();
    EXPECT_EQ(proxy.received(0), cat({no_auth_offer, connect_10_1_2_3_80}));
    return;
  }
  try {
    socks5::open_link(remote, settings, 500ms, 5s);
    ADD_FAILURE() << "the link came up";
  } catch (const platform::SocketError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("cannot resolve proxy.example"));
  }
  // Finishing under 5 s shows that the link gave up near its 500 ms bound, not at the stub's 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Without a lookup result, the link must never connect to the peer.
  EXPECT_EQ(proxy.connections(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Lookups, Socks5LinkProxyName,
                         ::testing::Values(ProxyNameCase{"answers", LookupBehaviour::answers},
                                           ProxyNameCase{"fails", LookupBehaviour::fails},
                                           ProxyNameCase{"never_answers", LookupBehaviour::never_answers}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
