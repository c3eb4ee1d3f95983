// The system's lookup on POSIX systems, through c-ares: IPv4 only, from the
// system's resolver configuration (resolv.conf, the hosts file), and ended when
// its time limit passes. The C library's getaddrinfo cannot be stopped, and
// glibc's waits without a limit for a name server that takes a TCP query and
// never answers it, which would hold the lookup's thread for good.
#include "platform/name_lookup.h"

#include <ares.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/name_lookup_posix.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

std::mutex server_mutex;
std::string replaced_server;  // empty: the system's name servers

std::string name_server() {
  std::lock_guard lock(server_mutex);
  return replaced_server;
}

// c-ares is set up once for the process and never cleaned up: a lookup thread
// may still run while the process exits.
void start_library() {
  static const int status = ares_library_init(ARES_LIB_INIT_ALL);
  if (status != ARES_SUCCESS) throw SocketError(std::string("cannot start c-ares: ") + ares_strerror(status));
}

// The sockets the channel asks to have watched, as its socket-state callback
// reports them. A socket that cannot be recorded goes unwatched; the lookup
// then ends at its limit at the latest.
class WatchedSockets {
 public:
  static void on_change(void* self, ares_socket_t socket, int readable, int writable) {
    static_cast<WatchedSockets*>(self)->change(socket, readable != 0, writable != 0);
  }
  std::vector<pollfd> sockets() const { return sockets_; }

 private:
  void change(ares_socket_t socket, bool readable, bool writable) noexcept {
    std::erase_if(sockets_, [&](const pollfd& p) { return p.fd == socket; });
    if (!readable && !writable) return;
    const short events = static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0));
    try {
      sockets_.push_back({socket, events, 0});
    } catch (...) {
    }
  }

  std::vector<pollfd> sockets_;
};

// What the query's callback reports: the first IPv4 address, or the status.
struct Reply {
  bool done = false;
  int status = ARES_SUCCESS;
  std::optional<Ipv4Address> address;

  static void on_reply(void* self, int status, int, ares_addrinfo* result) {
    auto& reply = *static_cast<Reply*>(self);
    reply.done = true;
    reply.status = status;
    if (result == nullptr) return;
    for (const ares_addrinfo_node* node = result->nodes; node != nullptr; node = node->ai_next) {
      if (node->ai_family != AF_INET) continue;
      sockaddr_in sa{};
      std::memcpy(&sa, node->ai_addr, sizeof sa);
      Ipv4Address address;
      std::memcpy(address.data(), &sa.sin_addr, address.size());
      reply.address = address;
      break;
    }
    ares_freeaddrinfo(result);
  }
};

// One lookup's channel; destroying it ends what still runs and closes its
// sockets.
class Channel {
 public:
  explicit Channel(WatchedSockets& watched) {
    ares_options options{};
    options.sock_state_cb = &WatchedSockets::on_change;
    options.sock_state_cb_data = &watched;
    const int status = ares_init_options(&channel_, &options, ARES_OPT_SOCK_STATE_CB);
    if (status != ARES_SUCCESS) throw SocketError(std::string("cannot set up a lookup: ") + ares_strerror(status));
  }
  ~Channel() { ares_destroy(channel_); }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  ares_channel get() const { return channel_; }

 private:
  ares_channel channel_ = nullptr;
};

void use_replaced_server(Channel& channel) {
  const std::string server = name_server();
  if (server.empty()) return;
  const int status = ares_set_servers_ports_csv(channel.get(), server.c_str());
  if (status != ARES_SUCCESS) throw SocketError("cannot use name server " + server + ": " + ares_strerror(status));
}

// How long to wait for the channel's sockets: until its next retry or the
// deadline, whichever comes first, rounded up so that the time has come when
// the wait ends.
int wait_ms(const Channel& channel, Clock::duration until_deadline) {
  const long long us = std::chrono::duration_cast<std::chrono::microseconds>(until_deadline).count();
  timeval most{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
  timeval buffer{};
  const timeval* next = ares_timeout(channel.get(), &most, &buffer);
  const long long ms = static_cast<long long>(next->tv_sec) * 1000 + (next->tv_usec + 999) / 1000;
  return static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX));
}

// Lets the channel work until the reply has come; false when `deadline` came
// first.
bool run_until_reply(const Channel& channel, const WatchedSockets& watched, const Reply& reply,
                     Clock::time_point deadline) {
  while (!reply.done) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return false;
    std::vector<pollfd> sockets = watched.sockets();
    const int ready = ::poll(sockets.data(), sockets.size(), wait_ms(channel, deadline - now));
    if (ready < 0 && errno != EINTR) throw SocketError("poll", errno);
    if (ready <= 0) {
      ares_process_fd(channel.get(), ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // retries and time-outs
      continue;
    }
    for (const pollfd& p : sockets) {
      if (p.revents == 0 || reply.done) continue;
      const bool readable = (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool writable = (p.revents & POLLOUT) != 0;
      ares_process_fd(channel.get(), readable ? p.fd : ARES_SOCKET_BAD, writable ? p.fd : ARES_SOCKET_BAD);
    }
  }
  return true;
}

}  // namespace

void replace_name_server(const std::string& server) {
  std::lock_guard lock(server_mutex);
  replaced_server = server;
}

Ipv4Address system_lookup_ipv4(const std::string& host, std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  start_library();
  // Both outlive the channel, which reports to them until it is destroyed.
  Reply reply;
  WatchedSockets watched;
  Channel channel(watched);
  use_replaced_server(channel);

  ares_addrinfo_hints hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  ares_getaddrinfo(channel.get(), host.c_str(), nullptr, &hints, &Reply::on_reply, &reply);
  if (!run_until_reply(channel, watched, reply, deadline)) {
    ares_cancel(channel.get());
    throw LookupTimedOut("cannot resolve " + host + ": no answer within " + std::to_string(limit.count()) +
                         " ms");
  }
  if (reply.status != ARES_SUCCESS) throw SocketError("cannot resolve " + host + ": " + ares_strerror(reply.status));
  if (!reply.address) throw SocketError("cannot resolve " + host + ": no IPv4 address");
  return *reply.address;
}

}  // namespace platform
