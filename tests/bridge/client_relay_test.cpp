// The client relay end to end: a client of a running bridge reaches a local
// server through microsocks, danted or a scripted SOCKS5 peer; the bytes, the
// connection's end (one side's end of stream passed on, a reset ending both),
// keep-alive on both sockets, the set-up's failures and the process's
// descriptors afterwards.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <ostream>
#include <string>

#include "bridge/bridge_manager.h"
#include "bridge_test_support.h"
#include "platform/keepalive_options.h"
#include "platform/os_name.h"
#ifdef _WIN32
#include "platform/socket_cancel_win.h"
#endif

namespace {

using namespace bridge_test;

class ClientRelayTest : public ::testing::Test {
 protected:
  Announcements spoken;
  Profiles profiles;
  BridgeManager manager;
  TcpServer echo_server{echo};

  // Starts a bridge for a new profile with `values`, on a free local port.
  std::uint16_t start_bridge(const std::string& name, KeyValues values) {
    const std::uint16_t port = free_port();
    values.insert(values.begin(), {"local_port", std::to_string(port)});
    const int before = spoken.count(name + " bridge started.");
    manager.start(name, profiles.add(name, values));
    EXPECT_TRUE(spoken.wait_for(name + " bridge started.", before + 1));
    return port;
  }

  KeyValues through(std::uint16_t proxy_port, const std::string& user = "", const std::string& password = "",
                    std::uint16_t server_port = 0) {
    return {{"remote_host", "127.0.0.1"},
            {"remote_port", std::to_string(server_port != 0 ? server_port : echo_server.port())},
            {"p_host", "127.0.0.1"},
            {"p_port", std::to_string(proxy_port)},
            {"p_user", user},
            {"p_pass", password}};
  }

  // One round trip through an echoing far end.
  static void expect_echo(platform::Socket& client, const std::string& text) {
    send_text(client, text);
    EXPECT_EQ(read_text(client, text.size()), text);
  }
};

struct Credentials {
  const char* label;
  std::string proxy_user, proxy_password;  // what microsocks requires
  std::string user, password;              // what the profile holds
  bool relays;
  friend void PrintTo(const Credentials& c, std::ostream* os) { *os << c.label; }
};

class ThroughMicrosocks : public ClientRelayTest, public ::testing::WithParamInterface<Credentials> {};

TEST_P(ThroughMicrosocks, RelaysOrFails) {
  const Credentials& c = GetParam();
  Microsocks proxy(c.proxy_user, c.proxy_password);
  const std::uint16_t port = start_bridge("M", through(proxy.port(), c.user, c.password));
  platform::Socket client = connect_to(port);
  if (c.relays) {
    ASSERT_TRUE(spoken.wait_for("Connected to M"));
    expect_echo(client, "hello through the proxy");
  } else {
    ASSERT_TRUE(spoken.wait_for("Proxy link for M failed."));
    EXPECT_TRUE(sees_end_of_stream(client));
    EXPECT_EQ(spoken.count("Connected to M"), 0);
  }
  for (const std::string& text : spoken.all()) {
    if (!c.password.empty()) {
      EXPECT_EQ(text.find(c.password), std::string::npos) << text;
    }
  }
  manager.stop("M");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThroughMicrosocks,
    ::testing::Values(Credentials{"open_proxy", "", "", "", "", true},
                      Credentials{"password", "gamer", "s3cret-pass", "gamer", "s3cret-pass", true},
                      Credentials{"credentials_unused", "", "", "gamer", "s3cret-pass", true},
                      Credentials{"wrong_password", "gamer", "s3cret-pass", "gamer", "wrong-pass", false},
                      Credentials{"user_without_password", "gamer", "s3cret-pass", "gamer", "", false}),
    [](const auto& info) { return std::string(info.param.label); });

// A scripted peer that answers one CONNECT to 10.1.2.3:80 and then plays the
// game host itself, on the bridge's own proxy socket.
const std::vector<Step> connect_script = {{3, {0x05, 0x00}}, {10, {0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0}}};

KeyValues to_scripted_host(KeyValues values) {
  values[0].second = "10.1.2.3";
  values[1].second = "80";
  return values;
}

// Several megabytes of every byte value, sent while the echo comes back. The
// far end is a scripted peer that plays the game host on the bridge's own
// proxy socket: a proxy that relays both directions on one blocking thread
// (microsocks) can stall for good under a flood both ways, whatever the
// bridge does.
TEST_F(ClientRelayTest, LargeBinaryDataIntactBothWays) {
  ScriptedProxy far_end(connect_script, echo);
  const std::uint16_t port = start_bridge("Big", to_scripted_host(through(far_end.port())));
  platform::Socket client = connect_to(port);

  Bytes data(8 << 20);
  std::mt19937 random(7);
  for (auto& byte : data) byte = static_cast<std::uint8_t>(random());
  std::thread sender([&] { send_bytes(client, data); });
  Bytes back = read_bytes(client, data.size());
  sender.join();
  EXPECT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data);
}

// The client speaks before the link is up; the proxy's CONNECT reply carries
// the host's first bytes. Both arrive, in order.
TEST_F(ClientRelayTest, EarlyBytesAndBytesBehindTheReply) {
  std::promise<void> client_has_spoken;
  const Bytes connect = {0x05, 0x01, 0x00, 0x01, 10, 1, 2, 3, 0x00, 0x50};
  Bytes reply = {0x05, 0x00, 0x00, 0x01, 127, 0, 0, 1, 0x1F, 0x90};
  for (char c : std::string("HOST FIRST|")) reply.push_back(static_cast<std::uint8_t>(c));
  ScriptedProxy proxy({{3, {0x05, 0x00}}, {connect.size(), reply, client_has_spoken.get_future().share()}}, echo);

  KeyValues values = through(proxy.port());
  values[0].second = "10.1.2.3";
  values[1].second = "80";
  const std::uint16_t port = start_bridge("Early", values);
  platform::Socket client = connect_to(port);
  send_text(client, "one,");
  send_text(client, "two,");
  client_has_spoken.set_value();
  EXPECT_EQ(read_text(client, 19), "HOST FIRST|one,two,");
  expect_echo(client, "three");
  EXPECT_EQ(proxy.received(0), (Bytes{0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x01, 10, 1, 2, 3, 0x00, 0x50}));
}

// Through a proxy that cuts a connection when one side ends (microsocks),
// either side's close reaches the other side, and nothing is announced.
TEST_F(ClientRelayTest, EitherSideClosingEndsBoth) {
  std::atomic<int> server_saw_end{0};
  TcpServer server([&](platform::Socket& sock, std::size_t) {
    std::array<std::byte, 64> buffer;
    std::string got;
    try {
      while (std::size_t n = platform::receive_some(sock, buffer)) {
        got.append(reinterpret_cast<const char*>(buffer.data()), n);
        if (got == "bye") break;  // the server closes first
      }
    } catch (const platform::SocketError&) {
    }
    if (got != "bye") ++server_saw_end;
  });
  Microsocks proxy;
  const std::uint16_t port = start_bridge("End", through(proxy.port(), "", "", server.port()));

  platform::Socket leaving = connect_to(port);
  ASSERT_TRUE(spoken.wait_for("Connected to End"));
  send_text(leaving, "x");
  leaving.close();
  EXPECT_TRUE(eventually([&] { return server_saw_end == 1; }));

  platform::Socket staying = connect_to(port);
  ASSERT_TRUE(spoken.wait_for("Connected to End", 2));
  send_text(staying, "bye");
  EXPECT_TRUE(sees_end_of_stream(staying));
  EXPECT_THAT(spoken.all(), ::testing::ElementsAre("End bridge started.", "Connected to End", "Connected to End"));
}

TEST_F(ClientRelayTest, StopLeavesRelayedConnectionsRunning) {
  Microsocks proxy;
  const std::uint16_t port = start_bridge("Keep", through(proxy.port()));
  platform::Socket client = connect_to(port);
  expect_echo(client, "before");
  manager.stop("Keep");
  EXPECT_FALSE(accepts_connections(port));
  expect_echo(client, "after the stop");
}

// The process's open sockets and descriptors, each as a candidate for the
// bridge's sockets. Windows lists no handles by kind: there every handle
// value a test process may hold is tried (they are multiples of 4).
#ifdef _WIN32
using AddressLength = int;
using NativeHandle = SOCKET;
std::vector<platform::NativeSocket> candidate_sockets() {
  std::vector<platform::NativeSocket> all;
  for (platform::NativeSocket h = 4; h < (1 << 16); h += 4) all.push_back(h);
  return all;
}
#else
using AddressLength = socklen_t;
using NativeHandle = int;
std::vector<platform::NativeSocket> candidate_sockets() {
  std::vector<platform::NativeSocket> all;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    all.push_back(std::stoi(entry.path().filename().string()));
  }
  return all;
}
#endif

NativeHandle handle_of(platform::NativeSocket sock) { return static_cast<NativeHandle>(sock); }

std::optional<sockaddr_in> local_address(platform::NativeSocket sock) {
  sockaddr_in address{};
  AddressLength length = sizeof address;
  if (::getsockname(handle_of(sock), reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
  if (address.sin_family != AF_INET) return std::nullopt;
  return address;
}

std::optional<sockaddr_in> peer_address(platform::NativeSocket sock) {
  sockaddr_in address{};
  AddressLength length = sizeof address;
  if (::getpeername(handle_of(sock), reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
  return address;
}

// One of the bridge's own sockets: its handle and local port, which stay
// readable while it is open, even once its connection has gone.
struct BridgeSocket {
  platform::NativeSocket handle = platform::invalid_socket;
  std::uint16_t port = 0;

  bool found() const { return handle != platform::invalid_socket; }
  bool is_open() const {
    const std::optional<sockaddr_in> local = local_address(handle);
    return found() && local && ntohs(local->sin_port) == port;
  }
};

// The bridge's own sockets of a connection, found by their addresses while
// the connection is up.
struct RelaySockets {
  BridgeSocket client_side;  // accepted from the test's client
  BridgeSocket proxy_side;   // connected to the proxy

  bool found() const { return client_side.found() && proxy_side.found(); }
  bool closed() const { return !client_side.is_open() && !proxy_side.is_open(); }
};

RelaySockets find_relay_sockets(std::uint16_t bridge_port, std::uint16_t proxy_port) {
  RelaySockets found;
  for (platform::NativeSocket sock : candidate_sockets()) {
    const std::optional<sockaddr_in> local = local_address(sock);
    if (!local) continue;
    const std::optional<sockaddr_in> peer = peer_address(sock);
    if (!peer) continue;
    const BridgeSocket candidate{sock, ntohs(local->sin_port)};
    if (candidate.port == bridge_port) found.client_side = candidate;
    if (ntohs(peer->sin_port) == proxy_port) found.proxy_side = candidate;
  }
  return found;
}

int keepalive_idle(int fd) {
  platform::Socket view(fd);
  int idle = platform::tcp_keepalive(view, platform::TcpKeepalive::idle);
  int flag = platform::keepalive_flag(view);
  view.release();
  return flag != 0 ? idle : -1;
}

struct KaCase {
  const char* label;
  std::optional<std::string> ka_sec;
  int idle;
  friend void PrintTo(const KaCase& c, std::ostream* os) { *os << c.label; }
};

// Small writes leave at once on both sockets of a relayed connection: with
// Nagle's algorithm on, a game's small message would wait for the peer's
// delayed acknowledgement.
int tcp_nodelay(int fd) {
  int value = 0;
  socklen_t length = sizeof value;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&value), &length) != 0) return -1;
  return value;
}

class RelaySocketOptions : public ClientRelayTest, public ::testing::WithParamInterface<KaCase> {};

TEST_P(RelaySocketOptions, KeepAliveAndNoDelayOnBothSocketsOfTheConnection) {
  if (platform::os_name() != "Linux") GTEST_SKIP() << "reads the Linux options";
  ScriptedProxy proxy({{3, {0x05, 0x00}}, {10, {0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0}}}, echo);
  KeyValues values = through(proxy.port());
  values[0].second = "10.1.2.3";
  values[1].second = "80";
  if (GetParam().ka_sec) values.emplace_back("ka_sec", *GetParam().ka_sec);
  const std::uint16_t port = start_bridge("KA", values);
  platform::Socket client = connect_to(port);
  ASSERT_TRUE(spoken.wait_for("Connected to KA"));
  expect_echo(client, "ping");

  RelaySockets sockets = find_relay_sockets(port, proxy.port());
  ASSERT_TRUE(sockets.found());
  const int client_side = static_cast<int>(sockets.client_side.handle);
  const int proxy_side = static_cast<int>(sockets.proxy_side.handle);
  EXPECT_EQ(keepalive_idle(client_side), GetParam().idle);
  EXPECT_EQ(keepalive_idle(proxy_side), GetParam().idle);
  EXPECT_EQ(tcp_nodelay(client_side), 1);
  EXPECT_EQ(tcp_nodelay(proxy_side), 1);
  EXPECT_EQ(tcp_nodelay(static_cast<int>(client.native())), 0) << "the test's own client should keep Nagle";
}

INSTANTIATE_TEST_SUITE_P(Values, RelaySocketOptions,
                         ::testing::Values(KaCase{"missing", std::nullopt, 30}, KaCase{"given", " 45 ", 45},
                                           KaCase{"underscored", "1_0", 10}),
                         [](const auto& info) { return std::string(info.param.label); });

Bytes pattern(std::size_t size, unsigned seed) {
  Bytes out(size);
  std::mt19937 random(seed);
  for (auto& byte : out) byte = static_cast<std::uint8_t>(random());
  return out;
}

// One side ends its sending first; the other side still gets everything that
// follows, and then the end. The far end is danted with a game host behind it
// (danted itself passes a half-close on), or a scripted peer that is proxy and
// game host in one.
struct HalfCloseCase {
  const char* label;
  bool through_danted;
  bool client_ends_first;
  friend void PrintTo(const HalfCloseCase& c, std::ostream* os) { *os << c.label; }
};

class EndOfStreamPassedOn : public ClientRelayTest, public ::testing::WithParamInterface<HalfCloseCase> {};

TEST_P(EndOfStreamPassedOn, OtherDirectionCarriesOnByteForByte) {
  const HalfCloseCase& c = GetParam();
#ifdef _WIN32
  if (c.through_danted) GTEST_SKIP() << "danted runs on POSIX only";
#endif
  const Bytes from_client = pattern(1500, 1);
  const Bytes from_host = pattern(2300, 2);
  std::promise<Bytes> host_received;
  // Client first: the host answers only after the client's end. Host first:
  // the host sends and ends, then reads what the client still sends.
  TcpServer::Handler game_host = [&](platform::Socket& sock, std::size_t) {
    try {
      if (c.client_ends_first) {
        host_received.set_value(read_until_end(sock));
        send_bytes(sock, from_host);
      } else {
        send_bytes(sock, from_host);
        platform::shutdown_send(sock);
        host_received.set_value(read_until_end(sock));
      }
    } catch (const platform::SocketError&) {
    }
  };

  std::optional<TcpServer> host_server;
  std::optional<ScriptedProxy> scripted;
  std::uint16_t proxy_port = 0;
  KeyValues values;
#ifndef _WIN32
  std::optional<Danted> danted;
  if (c.through_danted) {
    host_server.emplace(game_host);
    danted.emplace();
    proxy_port = danted->port();
    values = through(proxy_port, "", "", host_server->port());
  }
#endif
  if (!c.through_danted) {
    scripted.emplace(connect_script, game_host);
    proxy_port = scripted->port();
    values = to_scripted_host(through(proxy_port));
  }
  const std::uint16_t port = start_bridge("Half", values);
  platform::Socket client = connect_to(port);
  std::future<Bytes> host_got = host_received.get_future();
  ASSERT_TRUE(spoken.wait_for("Connected to Half"));
  const RelaySockets sockets = find_relay_sockets(port, proxy_port);
  ASSERT_TRUE(sockets.found());

  Bytes client_got;
  if (c.client_ends_first) {
    send_bytes(client, from_client);
    ASSERT_TRUE(platform::shutdown_send(client));
    client_got = read_until_end(client);
  } else {
    client_got = read_until_end(client);
    send_bytes(client, from_client);
    ASSERT_TRUE(platform::shutdown_send(client));
  }
  EXPECT_TRUE(client_got == from_host) << client_got.size() << " of " << from_host.size() << " bytes";
  ASSERT_EQ(host_got.wait_for(patience), std::future_status::ready);
  const Bytes host_got_bytes = host_got.get();
  EXPECT_TRUE(host_got_bytes == from_client) << host_got_bytes.size() << " of " << from_client.size() << " bytes";
  EXPECT_TRUE(sees_end_of_stream(client));
  EXPECT_TRUE(eventually([&] { return sockets.closed(); }));
  EXPECT_THAT(spoken.all(), ::testing::ElementsAre("Half bridge started.", "Connected to Half"));
}

INSTANTIATE_TEST_SUITE_P(
    Orders, EndOfStreamPassedOn,
    ::testing::Values(HalfCloseCase{"danted_client_first", true, true}, HalfCloseCase{"danted_host_first", true, false},
                      HalfCloseCase{"scripted_client_first", false, true},
                      HalfCloseCase{"scripted_host_first", false, false}),
    [](const auto& info) { return std::string(info.param.label); });

// Makes the socket's close send a reset instead of an end of stream.
void reset_on_close(platform::Socket& sock) {
  linger abort{};
  abort.l_onoff = 1;
  abort.l_linger = 0;
  ::setsockopt(handle_of(sock.native()), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
}

void close_with_reset(platform::Socket& sock) {
  reset_on_close(sock);
  sock.close();
}

// Retries `condition` for at most `bound`.
bool within(std::chrono::milliseconds bound, const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct ResetCase {
  const char* label;
  bool client_resets;  // else the game host does
  friend void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.label; }
};

class ResetEndsBoth : public ClientRelayTest, public ::testing::WithParamInterface<ResetCase> {
 protected:
  void expect_both_end(bool client_resets);
};

// A reset on one side ends both directions at once: the bridge lets go of
// both sockets within a second although the other side stays open and
// silent, so the copy thread waiting to receive from that silent side has
// ended too (each copy thread holds the connection, and with it both
// sockets, until it ends). Nothing more is announced.
void ResetEndsBoth::expect_both_end(bool client_resets) {
  std::promise<void> test_done;
  std::shared_future<void> done = test_done.get_future().share();
  // The game host resets once the client's first byte has come, as the
  // server closes its side when this returns; otherwise it holds its side
  // open until the test is over.
  ScriptedProxy far_end(connect_script, [&](platform::Socket& sock, std::size_t) {
    if (!client_resets) {
      if (read_bytes(sock, 1).size() == 1) reset_on_close(sock);
      return;
    }
    done.wait();
  });
  struct Release {
    std::promise<void>& done;
    ~Release() { done.set_value(); }
  } release{test_done};
  const std::uint16_t port = start_bridge("Reset", to_scripted_host(through(far_end.port())));
  platform::Socket client = connect_to(port);
  ASSERT_TRUE(spoken.wait_for("Connected to Reset"));
  RelaySockets sockets;
  ASSERT_TRUE(eventually([&] { return (sockets = find_relay_sockets(port, far_end.port())).found(); }));
  if (client_resets) {
    close_with_reset(client);
  } else {
    send_text(client, "x");
  }
  EXPECT_TRUE(within(1s, [&] { return sockets.closed(); }))
      << "client side open: " << sockets.client_side.is_open() << ", proxy side open: " << sockets.proxy_side.is_open();
  if (!client_resets) {
    EXPECT_TRUE(sees_end_of_stream(client));
  }
  EXPECT_THAT(spoken.all(), ::testing::ElementsAre("Reset bridge started.", "Connected to Reset"));
}


TEST_P(ResetEndsBoth, WhileTheOtherSideStaysOpen) { expect_both_end(GetParam().client_resets); }

INSTANTIATE_TEST_SUITE_P(Sides, ResetEndsBoth,
                         ::testing::Values(ResetCase{"client_resets", true}, ResetCase{"host_resets", false}),
                         [](const auto& info) { return std::string(info.param.label); });

#ifdef _WIN32
// A cancel that comes while the other copy thread is only about to wait in
// its receive finds nothing to end. The first round of cancels here finds
// nothing, as such a cancel would; the end of the connection tries again.
std::atomic<int> cancels_seen{0};

BOOL WINAPI cancel_late(HANDLE file, LPOVERLAPPED overlapped) {
  constexpr int first_round = 2;  // one cancel for each socket of the connection
  if (++cancels_seen <= first_round) {
    SetLastError(ERROR_NOT_FOUND);
    return FALSE;
  }
  return CancelIoEx(file, overlapped);
}

TEST_P(ResetEndsBoth, WhenTheFirstCancelFindsNothing) {
  cancels_seen = 0;
  const platform::IoCanceller before = platform::set_io_canceller(&cancel_late);
  struct Restore {
    platform::IoCanceller before;
    ~Restore() { platform::set_io_canceller(before); }
  } restore{before};
  expect_both_end(GetParam().client_resets);
  EXPECT_GT(cancels_seen, 2);
}
#endif

// Set-up failures before the proxy is reached: the one announcement, the
// client's connection closed, and no connection to the proxy.
struct SetUpFailure {
  const char* label;
  std::string key;
  std::optional<std::string> value;  // nullopt: the key is left out
  friend void PrintTo(const SetUpFailure& c, std::ostream* os) { *os << c.label; }
};

class SetUpFailures : public ClientRelayTest, public ::testing::WithParamInterface<SetUpFailure> {};

TEST_P(SetUpFailures, AnnounceAndCloseWithoutReachingTheProxy) {
  ScriptedProxy proxy({{3, {0x05, 0x00}}});
  KeyValues values = through(proxy.port());
  values.emplace_back("ka_sec", "30");
  std::erase_if(values, [&](const auto& kv) { return kv.first == GetParam().key; });
  if (GetParam().value) values.emplace_back(GetParam().key, *GetParam().value);
  const std::uint16_t port = start_bridge("F", values);

  platform::Socket client = connect_to(port);
  ASSERT_TRUE(spoken.wait_for("Proxy link for F failed."));
  EXPECT_TRUE(sees_end_of_stream(client));
  EXPECT_EQ(proxy.connections(), 0u);
  EXPECT_TRUE(manager.is_running("F"));
}

INSTANTIATE_TEST_SUITE_P(
    Causes, SetUpFailures,
    ::testing::Values(SetUpFailure{"ka_sec_empty", "ka_sec", ""}, SetUpFailure{"ka_sec_word", "ka_sec", "thirty"},
                      SetUpFailure{"p_host_missing", "p_host", std::nullopt},
                      SetUpFailure{"p_port_missing", "p_port", std::nullopt},
                      SetUpFailure{"p_port_word", "p_port", "socks"},
                      SetUpFailure{"p_port_too_big", "p_port", "65536"},
                      SetUpFailure{"p_user_missing", "p_user", std::nullopt},
                      SetUpFailure{"p_pass_missing", "p_pass", std::nullopt},
                      SetUpFailure{"remote_host_missing", "remote_host", std::nullopt},
                      SetUpFailure{"remote_host_empty", "remote_host", ""},
                      SetUpFailure{"remote_host_bracketed", "remote_host", "[::1]"},
                      SetUpFailure{"remote_port_missing", "remote_port", std::nullopt},
                      SetUpFailure{"remote_port_word", "remote_port", "http"}),
    [](const auto& info) { return std::string(info.param.label); });

// One client's thread that the system will not start: its set-up thread (the
// first start after it connects) or one of its two copy threads (the second
// or third). That client gets the failure announcement and is closed; the
// bridge, a connection relayed before and the next client are served as usual.
class RefusedRelayThread : public ClientRelayTest, public ::testing::WithParamInterface<int> {};

TEST_P(RefusedRelayThread, ClosesOnlyThatClient) {
  Microsocks proxy;
  const std::uint16_t port = start_bridge("T", through(proxy.port()));
  platform::Socket live = connect_to(port);
  expect_echo(live, "before");
  {
    std::atomic<int> starts{0};
    RefusedThreadStarts refused([&starts, refused_start = GetParam()] { return ++starts == refused_start; });
    platform::Socket client = connect_to(port);
    ASSERT_TRUE(spoken.wait_for("Proxy link for T failed."));
    EXPECT_TRUE(sees_end_of_stream(client));
  }
  EXPECT_TRUE(manager.is_running("T"));
  expect_echo(live, "after");
  platform::Socket next = connect_to(port);
  expect_echo(next, "next");
  // A failed copy thread comes after the set-up's own announcement.
  EXPECT_EQ(spoken.count("Connected to T"), GetParam() == 1 ? 2 : 3);
  EXPECT_EQ(spoken.count("Proxy link for T failed."), 1);
}

std::string refused_start_name(const ::testing::TestParamInfo<int>& info) {
  return info.param == 1 ? "set_up" : info.param == 2 ? "first_copy" : "second_copy";
}

INSTANTIATE_TEST_SUITE_P(Starts, RefusedRelayThread, ::testing::Values(1, 2, 3), refused_start_name);

TEST_F(ClientRelayTest, ProfileRemovedWhileRunningFailsNewClients) {
  Microsocks proxy;
  const std::uint16_t port = start_bridge("Gone", through(proxy.port()));
  platform::Socket first = connect_to(port);
  expect_echo(first, "served");
  profiles.store().remove_section("Gone");
  platform::Socket second = connect_to(port);
  ASSERT_TRUE(spoken.wait_for("Proxy link for Gone failed."));
  EXPECT_TRUE(sees_end_of_stream(second));
  expect_echo(first, "still served");
}

// Hundreds of relayed connections and stops later, the process holds the
// descriptors it held before.
TEST_F(ClientRelayTest, NoDescriptorLeaks) {
  Microsocks proxy;
  ScriptedProxy refusing({{3, {0x05, 0xFF}}});
  const std::uint16_t port = start_bridge("Many", through(proxy.port()));
  const std::uint16_t failing_port = start_bridge("Refused", through(refusing.port()));
  const std::size_t baseline = open_descriptors();

  for (int i = 0; i < 300; ++i) {
    platform::Socket client = connect_to(port);
    expect_echo(client, "n" + std::to_string(i));
    if (i % 2 == 0) platform::shutdown_both(client);
  }
  for (int i = 0; i < 50; ++i) {
    platform::Socket client = connect_to(failing_port);
    EXPECT_TRUE(sees_end_of_stream(client));
  }
  ProfileAccess cycled = profiles.add("Cycled", {{"local_port", "0"}});
  for (int i = 0; i < 100; ++i) {
    manager.start("Cycled", cycled);
    if (i % 2 == 0) {
      ASSERT_TRUE(spoken.wait_for("Cycled bridge started.", i / 2 + 1));
    }
    manager.stop("Cycled");
  }
  EXPECT_TRUE(spoken.wait_for("Cycled bridge started.", 100));
  EXPECT_TRUE(eventually([&] { return open_descriptors() == baseline; }))
      << open_descriptors() << " open, " << baseline << " before";
}

}  // namespace
