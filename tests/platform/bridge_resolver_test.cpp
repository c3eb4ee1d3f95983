// The system's lookup of the proxy name, for real, against a scripted name
// server on loopback (UDP and TCP on one port): an answer is given, a name
// error fails at once, a TCP query that the server takes and never answers
// ends at the lookup's limit and leaves no thread behind, the next lookup is
// served once the server answers again, and names in the hosts file need no
// name server. POSIX only: Windows looks names up through its own DNS client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lookup_outcome.h"
#include "platform/name_lookup.h"
#include "platform/name_lookup_posix.h"
#include "../support/unique_fd.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string proxy_name = "proxy.vantrel.test";
const platform::Ipv4Address served_address{127, 0, 0, 7};
const std::string served_text = "127.0.0.7";

using Descriptor = test_support::UniqueFd;

// The reply to a DNS query: the question echoed, and per `mode` one A record
// with served_address, a name error, or a truncated reply without records
// (which sends the resolver to TCP). Empty when the query cannot be read.
enum class Mode { answer, name_error, truncate_then_stall };

std::vector<std::uint8_t> reply_to(const std::vector<std::uint8_t>& query, Mode mode) {
  std::size_t end = 12;
  while (end < query.size() && query[end] != 0) end += query[end] + 1u;
  end += 1 + 4;  // the root label, the type and the class
  if (query.size() < end) return {};
  std::vector<std::uint8_t> reply(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(end));
  const bool asks_for_a = query[end - 4] == 0 && query[end - 3] == 1;
  const bool answers = mode == Mode::answer && asks_for_a;
  reply[2] = static_cast<std::uint8_t>(0x80 | (query[2] & 0x79) | 0x04 | (mode == Mode::truncate_then_stall ? 0x02 : 0));
  reply[3] = static_cast<std::uint8_t>(0x80 | (mode == Mode::name_error ? 3 : 0));
  const std::uint8_t counts[8] = {0, 1, 0, static_cast<std::uint8_t>(answers ? 1 : 0), 0, 0, 0, 0};
  std::copy(std::begin(counts), std::end(counts), reply.begin() + 4);
  if (answers) {
    const std::uint8_t record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4};
    reply.insert(reply.end(), std::begin(record), std::end(record));
    reply.insert(reply.end(), served_address.begin(), served_address.end());
  }
  return reply;
}

// A name server on 127.0.0.1, UDP and TCP on one port that the system picks,
// replying per its mode. A TCP connection taken while the mode is
// truncate_then_stall is never answered; the server keeps it until the
// client closes it.
class ScriptedNameServer {
 public:
  ScriptedNameServer() {
    for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) bind_both();
    if (port_ == 0) throw std::runtime_error("no port free for UDP and TCP alike");
    int ends[2];
    if (::pipe(ends) != 0) throw std::runtime_error("pipe");
    wake_read_ = Descriptor(ends[0]);
    wake_write_ = Descriptor(ends[1]);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedNameServer() {
    [[maybe_unused]] ssize_t ignored = ::write(wake_write_.get(), "x", 1);
    thread_.join();
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  void set_mode(Mode mode) { mode_ = mode; }
  int queries() {
    std::lock_guard lock(mutex_);
    return queries_;
  }
  int tcp_connections() {
    std::lock_guard lock(mutex_);
    return tcp_connections_;
  }
  // True once no stalled TCP connection is left open by its client, false
  // when that takes longer than `within`.
  bool wait_until_stalled_closed(std::chrono::milliseconds within) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, within, [&] { return stalled_open_ == 0; });
  }

 private:
  struct Connection {
    Descriptor fd;
    bool stalled = false;
    std::vector<std::uint8_t> received;
  };

  void bind_both() {
    Descriptor udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(udp.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(udp.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      return;
    }
    Descriptor tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::bind(tcp.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(tcp.get(), 8) != 0) return;
    udp_ = std::move(udp);
    tcp_ = std::move(tcp);
    port_ = ntohs(sa.sin_port);
  }

  void serve() {
    std::vector<Connection> connections;
    for (;;) {
      std::vector<pollfd> fds = {{wake_read_.get(), POLLIN, 0}, {udp_.get(), POLLIN, 0}, {tcp_.get(), POLLIN, 0}};
      for (const Connection& c : connections) fds.push_back({c.fd.get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents != 0) return;
      if (fds[1].revents != 0) answer_udp();
      const std::size_t polled = connections.size();
      if (fds[2].revents != 0) accept_tcp(connections);
      for (std::size_t i = polled; i-- > 0;) {
        if (fds[3 + i].revents != 0 && !read_tcp(connections[i])) {
          if (connections[i].stalled) note_stalled(-1);
          connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
    }
  }

  void answer_udp() {
    std::vector<std::uint8_t> query(512);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(udp_.get(), query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) return;
    query.resize(static_cast<std::size_t>(n));
    count_query();
    const std::vector<std::uint8_t> reply = reply_to(query, mode_);
    ::sendto(udp_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }

  void accept_tcp(std::vector<Connection>& connections) {
    Descriptor client(::accept4(tcp_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (client.get() < 0) return;
    const bool stalled = mode_ == Mode::truncate_then_stall;
    {
      std::lock_guard lock(mutex_);
      ++tcp_connections_;
    }
    if (stalled) note_stalled(+1);
    connections.push_back({std::move(client), stalled, {}});
  }

  // False once the client has closed the connection.
  bool read_tcp(Connection& c) {
    std::uint8_t buffer[512];
    const ssize_t n = ::recv(c.fd.get(), buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    c.received.insert(c.received.end(), buffer, buffer + n);
    while (c.received.size() >= 2 && c.received.size() >= 2u + (c.received[0] << 8 | c.received[1])) {
      const std::size_t size = c.received[0] << 8 | c.received[1];
      const std::vector<std::uint8_t> query(c.received.begin() + 2, c.received.begin() + 2 + static_cast<std::ptrdiff_t>(size));
      c.received.erase(c.received.begin(), c.received.begin() + 2 + static_cast<std::ptrdiff_t>(size));
      count_query();
      if (c.stalled) continue;
      std::vector<std::uint8_t> reply = reply_to(query, mode_);
      const std::uint8_t prefix[2] = {static_cast<std::uint8_t>(reply.size() >> 8), static_cast<std::uint8_t>(reply.size())};
      reply.insert(reply.begin(), std::begin(prefix), std::end(prefix));
      ::send(c.fd.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    return true;
  }

  void count_query() {
    std::lock_guard lock(mutex_);
    ++queries_;
  }
  void note_stalled(int change) {
    std::lock_guard lock(mutex_);
    stalled_open_ += change;
    changed_.notify_all();
  }

  Descriptor udp_;
  Descriptor tcp_;
  Descriptor wake_read_;
  Descriptor wake_write_;
  std::uint16_t port_ = 0;
  std::atomic<Mode> mode_{Mode::answer};
  std::mutex mutex_;
  std::condition_variable changed_;
  int queries_ = 0;
  int tcp_connections_ = 0;
  int stalled_open_ = 0;
  std::thread thread_;
};

// The process's threads, as Linux lists them.
std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

bool wait_for_threads_at_most(std::size_t most, std::chrono::milliseconds within) {
  const auto give_up = std::chrono::steady_clock::now() + within;
  while (thread_count() > most) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

using lookup_test::look_up;
using lookup_test::Outcome;

class SystemLookup : public ::testing::Test {
 protected:
  SystemLookup() {
    platform::replace_ipv4_lookup({});
    platform::replace_name_server(server.address());
  }
  ~SystemLookup() override { platform::replace_name_server(""); }

  ScriptedNameServer server;
};

TEST_F(SystemLookup, AnswerIsGiven) {
  const Outcome outcome = look_up(proxy_name, 5s);
  EXPECT_EQ(outcome.text, served_text);
  EXPECT_GE(server.queries(), 1);
}

TEST_F(SystemLookup, NameErrorFailsAtOnce) {
  server.set_mode(Mode::name_error);
  const Outcome outcome = look_up(proxy_name, 5s);
  EXPECT_THAT(outcome.text, HasSubstr("cannot resolve " + proxy_name));
  EXPECT_THAT(outcome.text, Not(HasSubstr("timed out")));
  EXPECT_LT(outcome.took, 2500ms);
}

// The server sends the lookup to TCP, takes the connection and never answers,
// which glibc would wait for without a limit. The lookup ends at its limit,
// closes the connection and its thread ends, all well before the resolver's
// own retries would give up (seconds); once the server answers again the next
// lookup is served.
TEST_F(SystemLookup, StalledTcpQueryEndsAtTheLimit) {
  constexpr auto soon = 2s;
  const std::size_t threads_before = thread_count();
  server.set_mode(Mode::truncate_then_stall);
  const Outcome stalled = look_up(proxy_name, 300ms);
  EXPECT_EQ(stalled.text, "cannot resolve " + proxy_name + ": timed out");
  EXPECT_GE(stalled.took, 300ms);
  EXPECT_GE(server.tcp_connections(), 1);
  EXPECT_TRUE(server.wait_until_stalled_closed(soon));
  EXPECT_TRUE(wait_for_threads_at_most(threads_before, soon))
      << thread_count() << " threads, " << threads_before << " before the lookup";

  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(platform::system_lookup_ipv4(proxy_name, 300ms), platform::LookupTimedOut);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, soon);
  EXPECT_TRUE(server.wait_until_stalled_closed(soon));

  server.set_mode(Mode::answer);
  const Outcome next = look_up(proxy_name, 5s);
  EXPECT_EQ(next.text, served_text);
  EXPECT_LT(next.took, 2500ms);
}

// Names in the hosts file are found there; the name server is not asked.
TEST_F(SystemLookup, HostsFileNameNeedsNoNameServer) {
  server.set_mode(Mode::name_error);
  EXPECT_EQ(platform::lookup_ipv4("localhost", 5s), (platform::Ipv4Address{127, 0, 0, 1}));
  EXPECT_EQ(server.queries(), 0);
}

}  // namespace
