// The client relay: the set-up thread of one accepted client and the two copy
// threads that carry its bytes. A side that ends its sending has that end
// passed on to the other side, whose direction goes on until it ends too; a
// failure in either direction shuts both sockets down and ends whatever call
// the other thread waits in, so that thread ends as well. The sockets are
// closed when the last thread lets go of the connection.
#include "bridge/client_relay.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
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
// How soon the end of a connection tries again to end a call that a copy
// thread was only about to make when it first tried.
constexpr std::chrono::milliseconds release_retry{10};

// Both sockets of one relayed connection, shared by its copy threads.
class Connection {
 public:
  platform::Socket client;
  platform::Socket remote;

  // Counts copy threads about to start; each leaves with left_copying().
  void start_copying(int threads) {
    std::lock_guard lock(mutex_);
    copying_ += threads;
  }
  // Copy threads that have left their loop (or did not start) and wait in no
  // call on the sockets any more.
  void left_copying(int threads = 1) noexcept {
    std::lock_guard lock(mutex_);
    copying_ -= threads;
    copy_left_.notify_all();
  }

  // Shuts both sockets down, once, whichever thread asks first, and returns
  // when no copy thread is still inside its loop.
  void end(platform::Socket& first, platform::Socket& second) noexcept {
    if (ended_.exchange(true)) return;
    if (first.is_open()) platform::shutdown_both(first);
    if (second.is_open()) platform::shutdown_both(second);
    release_copy_threads();
  }

 private:
  // Where a shutdown does not end a call already waiting (Windows), the
  // calls are ended outright; and since a copy thread may have been just
  // about to make its call, this is repeated until every copy thread is out.
  void release_copy_threads() noexcept {
    std::unique_lock lock(mutex_);
    while (copying_ > 0) {
      lock.unlock();
      if (client.is_open()) platform::end_waiting_calls(client);
      if (remote.is_open()) platform::end_waiting_calls(remote);
      lock.lock();
      copy_left_.wait_for(lock, release_retry, [this] { return copying_ == 0; });
    }
  }

  std::atomic<bool> ended_{false};
  std::mutex mutex_;
  std::condition_variable copy_left_;
  int copying_ = 0;  // copy threads started and still inside their loop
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
        if (!platform::shutdown_send(dst)) break;
        conn->left_copying();
        return;
      }
      platform::send_all(dst, std::span(buffer).first(n));
    }
  } catch (...) {
  }
  conn->left_copying();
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
  conn->start_copying(2);
  int started = 0;
  try {
    platform::start_detached_thread([conn] { pipe(conn, conn->client, conn->remote); });
    ++started;
    platform::start_detached_thread([conn] { pipe(conn, conn->remote, conn->client); });
  } catch (...) {
    conn->left_copying(2 - started);
    fail(*conn, name);
  }
}
