// The client relay: the set-up thread of one accepted client and the two copy
// threads that carry its bytes. A side that ends its sending has that end
// passed on to the other side, whose direction goes on until it ends too; a
// failure in either direction shuts both sockets down, which ends the other
// thread as well. The sockets are closed when the last thread lets go of the
// connection.
#include "bridge/client_relay.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <thread>

#include "bridge/keepalive.h"
#include "bridge/socks5_link.h"
#include "common/whole_number.h"
#include "platform/detached_thread.h"
#include "platform/keepalive_options.h"
#include "speech/nvda.h"

namespace {

constexpr std::int64_t default_ka_sec = 30;
constexpr std::size_t copy_chunk = 4096;

// Both sockets of one relayed connection, shared by its copy threads.
struct Connection {
  platform::Socket client;
  platform::Socket remote;
  std::atomic<bool> ended{false};

  // Shuts both sockets down, once, whichever thread asks first.
  void end(platform::Socket& first, platform::Socket& second) noexcept {
    if (ended.exchange(true)) return;
    if (first.is_open()) platform::shutdown_both(first);
    if (second.is_open()) platform::shutdown_both(second);
  }
};

std::int64_t whole_number(const std::string& text) {
  std::optional<std::int64_t> value = parse_whole_number(text);
  if (!value) throw std::invalid_argument("not a whole number");
  return *value;
}

// Copies what arrives on `src` to `dst`. When `src` ends, `dst` is shut down
// for sending only and the thread leaves; the other direction is untouched.
// When either socket fails, both directions end.
void pipe(std::shared_ptr<Connection> conn, platform::Socket& src, platform::Socket& dst) {
  std::array<std::byte, copy_chunk> buffer;
  try {
    for (;;) {
      std::size_t n = platform::receive_some(src, buffer);
      if (n == 0) {
        if (platform::shutdown_send(dst)) return;
        break;
      }
      platform::send_all(dst, std::span(buffer).first(n));
    }
  } catch (...) {
  }
  conn->end(src, dst);
}

void set_up(Connection& conn, const ProfileAccess& conf) {
  std::int64_t ka_sec = default_ka_sec;
  if (std::optional<std::string> text = conf.get("ka_sec")) ka_sec = whole_number(*text);
  enable_keepalive(&conn.client, ka_sec);
  conn.remote = platform::tcp_socket_v4();
  enable_keepalive(&conn.remote, ka_sec);
  set_relay_socket_options(conn.client);
  set_relay_socket_options(conn.remote);

  socks5::LinkSettings link;
  link.proxy_host = conf["p_host"];
  link.proxy_port = whole_number(conf["p_port"]);
  link.user = conf["p_user"];
  link.password = conf["p_pass"];
  link.host = conf["remote_host"];
  link.port = whole_number(conf["remote_port"]);
  socks5::open_link(conn.remote, link);
}

void fail(Connection& conn, const std::string& name) {
  nvda::speak("Proxy link for " + name + " failed.");
  conn.end(conn.client, conn.remote);
}

}  // namespace

// Small writes leave at once (no Nagle): a game's small messages would
// otherwise wait for the peer's delayed acknowledgement, tens of milliseconds.
// TCP_NODELAY is option 1 at IPPROTO_TCP on Windows, Linux and macOS alike.
// A refusal only costs latency, so it does not fail the connection.
void set_relay_socket_options(platform::Socket& sock) {
  constexpr int tcp_nodelay = 1;
  try {
    platform::set_tcp_option_number(sock, tcp_nodelay, 1);
  } catch (const platform::SocketError&) {
  }
}

void relay_client(platform::Socket client, const ProfileAccess& conf, const std::string& name) {
  auto conn = std::make_shared<Connection>();
  conn->client = std::move(client);
  try {
    set_up(*conn, conf);
  } catch (...) {
    fail(*conn, name);
    return;
  }
  nvda::speak("Connected to " + name);
  try {
    platform::start_detached_thread([conn] { pipe(conn, conn->client, conn->remote); });
    platform::start_detached_thread([conn] { pipe(conn, conn->remote, conn->client); });
  } catch (...) {
    fail(*conn, name);
  }
}
