// BridgeManager: the running set, the listener's start, failure and stop,
// starts and stops that overlap a listener's set-up, the loopback-only
// listening address, and a listener that runs out of descriptors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <ostream>
#include <string>

#include "bridge/bridge_manager.h"
#include "bridge_test_support.h"

namespace {

using namespace bridge_test;

class BridgeManagerTest : public ::testing::Test {
 protected:
  Announcements spoken;
  Profiles profiles;
  BridgeManager manager;

  ProfileAccess profile(const std::string& name, const std::string& local_port) {
    return profiles.add(name, {{"local_port", local_port}});
  }
  void start_and_wait(const std::string& name, ProfileAccess conf) {
    const int before = spoken.count(name + " bridge started.");
    manager.start(name, std::move(conf));
    ASSERT_TRUE(spoken.wait_for(name + " bridge started.", before + 1));
  }
};

TEST_F(BridgeManagerTest, NamesAreComparedExactly) {
  EXPECT_FALSE(manager.is_running("Home"));
  const std::uint16_t port = free_port();
  start_and_wait("Home", profile("Home", std::to_string(port)));
  EXPECT_TRUE(manager.is_running("Home"));
  for (const char* other : {"home", "Home ", " Home", "HOME", ""}) EXPECT_FALSE(manager.is_running(other)) << other;
  manager.stop("home");
  EXPECT_TRUE(manager.is_running("Home"));
  manager.stop("Home");
  EXPECT_FALSE(manager.is_running("Home"));
  EXPECT_THAT(spoken.all(), ::testing::ElementsAre("Home bridge started.", "Home bridge stopped."));
}

// Texts of local_port that name the port, in the forms the profile dialog
// and a hand-edited file can give.
class LocalPortForms : public BridgeManagerTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(LocalPortForms, BindTheNamedPort) {
  const std::string digits = std::to_string(free_port());
  std::string text = GetParam();
  text.replace(text.find('N'), 1, digits);
  if (const auto mark = text.find('U'); mark != std::string::npos) {
    text.replace(mark, 1, "");
    text.insert(mark + 1, "_");  // between the first and second digit
  }
  start_and_wait("P", profile("P", text));
  EXPECT_TRUE(manager.is_running("P"));
  EXPECT_TRUE(accepts_connections(static_cast<std::uint16_t>(std::stoi(digits)))) << text;
  manager.stop("P");
}

INSTANTIATE_TEST_SUITE_P(Texts, LocalPortForms, ::testing::Values("N", "  N  ", "\tN\n", "+N", "000N", "UN", " +00UN "));

TEST_F(BridgeManagerTest, PortZeroLetsTheSystemChoose) {
  start_and_wait("Z", profile("Z", "0"));
  EXPECT_TRUE(manager.is_running("Z"));
  manager.stop("Z");
  EXPECT_FALSE(manager.is_running("Z"));
}

struct BadPort {
  const char* label;
  std::string text;
  friend void PrintTo(const BadPort& c, std::ostream* os) { *os << c.label; }
};

class LocalPortFailures : public BridgeManagerTest, public ::testing::WithParamInterface<BadPort> {};

TEST_P(LocalPortFailures, AnnounceTheFailureAndLeaveNothingRunning) {
  const std::size_t descriptors = open_descriptors();
  ProfileAccess conf = profile("Bad", GetParam().text);
  manager.start("Bad", conf);
  ASSERT_TRUE(spoken.wait_for("Error starting Bad. Port might be in use."));
  EXPECT_TRUE(eventually([&] { return !manager.is_running("Bad"); }));
  EXPECT_EQ(spoken.count("Bad bridge started."), 0);
  EXPECT_TRUE(eventually([&] { return open_descriptors() == descriptors; }));
  // A later start is a fresh start.
  profiles.store().set("Bad", "local_port", "0");
  start_and_wait("Bad", conf);
  manager.stop("Bad");
}

INSTANTIATE_TEST_SUITE_P(Texts, LocalPortFailures,
                         ::testing::Values(BadPort{"empty", ""}, BadPort{"blank", "  "}, BadPort{"word", "port"},
                                           BadPort{"negative", "-1"}, BadPort{"too_big", "65536"},
                                           BadPort{"huge", "99999999999999999999999"},
                                           BadPort{"decimal", "80.0"}, BadPort{"inner_blank", "80 80"},
                                           BadPort{"double_underscore", "8__0"}, BadPort{"hex", "0x50"}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(BridgeManagerTest, MissingKeyOrProfileFails) {
  ProfileAccess no_key = profiles.add("NoKey", {{"remote_host", "x"}});
  manager.start("NoKey", no_key);
  ASSERT_TRUE(spoken.wait_for("Error starting NoKey. Port might be in use."));

  ProfileAccess gone = profile("Gone", "0");
  profiles.store().remove_section("Gone");
  manager.start("Gone", gone);
  ASSERT_TRUE(spoken.wait_for("Error starting Gone. Port might be in use."));
  EXPECT_TRUE(eventually([&] { return !manager.is_running("NoKey") && !manager.is_running("Gone"); }));
}

TEST_F(BridgeManagerTest, PortInUseFails) {
  platform::Socket taken = platform::tcp_socket_v4();
  platform::bind_v4(taken, "127.0.0.1", 0);
  platform::listen_on(taken, 1);
  manager.start("Busy", profile("Busy", std::to_string(platform::local_port(taken))));
  ASSERT_TRUE(spoken.wait_for("Error starting Busy. Port might be in use."));
  EXPECT_TRUE(eventually([&] { return !manager.is_running("Busy"); }));
}

TEST_F(BridgeManagerTest, StartWhileRunningAndStopWhileStoppedDoNothing) {
  const std::uint16_t port = free_port();
  ProfileAccess conf = profile("A", std::to_string(port));
  manager.stop("A");
  start_and_wait("A", conf);
  manager.start("A", conf);
  manager.start("A", profile("A2", "0"));
  manager.stop("A");
  manager.stop("A");
  EXPECT_TRUE(spoken.wait_for("A bridge stopped."));
  EXPECT_TRUE(eventually([&] { return port_is_free(port); }));
  EXPECT_THAT(spoken.all(), ::testing::ElementsAre("A bridge started.", "A bridge stopped."));
}

// The local port is read once, when the listener starts.
TEST_F(BridgeManagerTest, EditedPortAppliesAtTheNextStart) {
  const std::uint16_t first = free_port();
  const std::uint16_t second = free_port();
  ProfileAccess conf = profile("E", std::to_string(first));
  start_and_wait("E", conf);
  profiles.store().set("E", "local_port", std::to_string(second));
  EXPECT_TRUE(accepts_connections(first));
  EXPECT_FALSE(accepts_connections(second));
  manager.stop("E");
  start_and_wait("E", conf);
  EXPECT_TRUE(accepts_connections(second));
  manager.stop("E");
}

// A stop closes the listening socket before it returns: the port is free and
// a new start binds it again at once.
TEST_F(BridgeManagerTest, StopFreesThePortAtOnce) {
  const std::uint16_t port = free_port();
  ProfileAccess conf = profile("S", std::to_string(port));
  for (int round = 1; round <= 20; ++round) {
    start_and_wait("S", conf);
    manager.stop("S");
    EXPECT_FALSE(manager.is_running("S"));
    EXPECT_FALSE(accepts_connections(port)) << "round " << round;
  }
  EXPECT_EQ(spoken.count("S bridge stopped."), 20);
  EXPECT_EQ(spoken.count("Error starting S. Port might be in use."), 0);
}

// A stop right after start usually lands in the listener's set-up. Either way
// the stop and the listener's own outcome are announced, and the port ends up
// free. (A listener may find the port still held by the one before it.)
TEST_F(BridgeManagerTest, StopDuringSetUp) {
  const std::uint16_t port = free_port();
  ProfileAccess conf = profile("Q", std::to_string(port));
  constexpr int rounds = 50;
  for (int round = 0; round < rounds; ++round) {
    manager.start("Q", conf);
    manager.stop("Q");
    EXPECT_FALSE(manager.is_running("Q"));
  }
  EXPECT_TRUE(eventually([&] {
    return spoken.count("Q bridge started.") + spoken.count("Error starting Q. Port might be in use.") == rounds;
  }));
  // A listener that failed before its stop took its entry out already, and
  // that stop then had nothing to announce.
  const int stopped = spoken.count("Q bridge stopped.");
  EXPECT_LE(stopped, rounds);
  EXPECT_GE(stopped + spoken.count("Error starting Q. Port might be in use."), rounds);
  EXPECT_FALSE(manager.is_running("Q"));
  EXPECT_TRUE(eventually([&] { return port_is_free(port); }));
  EXPECT_FALSE(accepts_connections(port));
}

// A stop and a new start of the same name while the first listener sets up:
// the first listener must leave the second start's entry and socket alone.
// The two starts read different ports, so neither can fail on the other's bind.
TEST_F(BridgeManagerTest, StopAndStartAgainDuringSetUp) {
  Profiles other_store;
  const std::uint16_t first_port = free_port();
  const std::uint16_t second_port = free_port();
  ProfileAccess first = profile("R", std::to_string(first_port));
  ProfileAccess second = other_store.add("R", {{"local_port", std::to_string(second_port)}});
  constexpr int rounds = 30;
  for (int round = 1; round <= rounds; ++round) {
    manager.start("R", first);
    manager.stop("R");
    manager.start("R", second);
    ASSERT_TRUE(spoken.wait_for("R bridge started.", 2 * round)) << "round " << round;
    EXPECT_TRUE(manager.is_running("R")) << "round " << round;
    // The second listener accepts: the client is handed to a relay, which
    // fails on this profile without a proxy and says so.
    platform::Socket client = connect_to(second_port);
    EXPECT_TRUE(spoken.wait_for("Proxy link for R failed.", round)) << "round " << round;
    EXPECT_TRUE(eventually([&] { return port_is_free(first_port); })) << "round " << round;
    manager.stop("R");
    EXPECT_FALSE(accepts_connections(second_port));
  }
  EXPECT_EQ(spoken.count("Error starting R. Port might be in use."), 0);
}

// A start on the window thread when no listener thread can be made: nothing
// escapes to the window, the failure is announced as any failed start is, and
// the profile is not running, so a later start is a fresh one.
TEST_F(BridgeManagerTest, RefusedListenerThreadFailsTheStart) {
  ProfileAccess conf = profile("T", "0");
  {
    RefusedThreadStarts refused([] { return true; });
    EXPECT_NO_THROW(manager.start("T", conf));
    EXPECT_FALSE(manager.is_running("T"));
  }
  EXPECT_TRUE(spoken.wait_for("Error starting T. Port might be in use."));
  start_and_wait("T", conf);
  EXPECT_TRUE(manager.is_running("T"));
  manager.stop("T");
}

// A profile stopped and started again while a game session it relays goes on:
// the new start binds the port at once (the old listener's accepted connection
// holds no claim on it), relays new clients, and the session carries on.
TEST_F(BridgeManagerTest, StartsAgainWhileARelayedSessionGoesOn) {
  Microsocks proxy;
  TcpServer game{echo};
  const std::uint16_t port = free_port();
  ProfileAccess conf = profiles.add("Game", loopback_relay(port, proxy.port(), game.port()));
  const auto relays = [](platform::Socket& client, const std::string& text) {
    send_text(client, text);
    return read_text(client, text.size()) == text;
  };

  start_and_wait("Game", conf);
  platform::Socket session = connect_to(port);
  ASSERT_TRUE(relays(session, "first session"));
  manager.stop("Game");
  ASSERT_TRUE(spoken.wait_for("Game bridge stopped."));

  ASSERT_NO_FATAL_FAILURE(start_and_wait("Game", conf));
  EXPECT_EQ(spoken.count("Error starting Game. Port might be in use."), 0);
  platform::Socket next = connect_to(port);
  EXPECT_TRUE(relays(next, "a new client"));
  EXPECT_TRUE(relays(session, "the session goes on"));
  manager.stop("Game");
}

// The state outlives the manager: listeners of a destroyed manager end without harm.
TEST(BridgeManagerLifetime, ListenersOutliveTheManager) {
  Announcements spoken;
  Profiles profiles;
  const std::uint16_t port = free_port();
  {
    BridgeManager manager;
    manager.start("L", profiles.add("L", {{"local_port", std::to_string(port)}}));
  }
  ASSERT_TRUE(spoken.wait_for("L bridge started."));
  EXPECT_TRUE(accepts_connections(port));
}

}  // namespace

// Only this computer reaches a bridge: its listening socket is bound to the
// loopback address, found among the process's descriptors by its port.
#ifdef __linux__
namespace {

using namespace bridge_test;

// The local addresses of this process's listening IPv4 sockets on `port`.
std::vector<std::string> listening_addresses(std::uint16_t port) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET ||
        ntohs(local.sin_port) != port) {
      continue;
    }
    int listening = 0;
    length = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || listening == 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    found.emplace_back(text);
  }
  return found;
}

TEST_F(BridgeManagerTest, ListensOnTheLoopbackAddressOnly) {
  const std::uint16_t port = free_port();
  start_and_wait("Loop", profile("Loop", std::to_string(port)));
  EXPECT_THAT(listening_addresses(port), ::testing::ElementsAre("127.0.0.1"));
  manager.stop("Loop");
  EXPECT_THAT(listening_addresses(port), ::testing::IsEmpty());
}

}  // namespace
#endif

// Running out of descriptors needs a descriptor limit, which Windows does not have.
#ifndef _WIN32
namespace {

// accept() calls that failed for want of descriptors in this process.
std::atomic<int> accepts_without_descriptors{0};

}  // namespace

// The test binary's own accept(), which every accept in it reaches first: it
// counts the failures for want of descriptors on its way to the system's.
extern "C" int accept(int socket, sockaddr* address, socklen_t* length) {
  using SystemAccept = int (*)(int, sockaddr*, socklen_t*);
  static const auto system_accept = reinterpret_cast<SystemAccept>(::dlsym(RTLD_NEXT, "accept"));
  const int result = system_accept(socket, address, length);
  if (result < 0 && (errno == EMFILE || errno == ENFILE)) ++accepts_without_descriptors;
  return result;
}

namespace {

using namespace bridge_test;

std::chrono::nanoseconds processor_time() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

bool echoes(platform::Socket& client, const std::string& text) {
  send_text(client, text);
  return read_text(client, text.size()) == text;
}

// Lowers the descriptor limit to just above what is open, then opens files
// until none is left; closes them again on release() or destruction.
class DescriptorsUsedUp {
 public:
  DescriptorsUsedUp() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    limit.rlim_cur = static_cast<rlim_t>(highest) + 16;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) throw std::runtime_error("setrlimit");
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fillers_.push_back(fd);
  }
  ~DescriptorsUsedUp() { release(); }
  void release() {
    for (int fd : fillers_) ::close(fd);
    fillers_.clear();
  }

 private:
  std::vector<int> fillers_;
};

// Runs in a child process, whose descriptor limit it lowers; gives what went
// wrong, or nothing. A relayed connection is live when the process runs out
// of descriptors while a client waits to be accepted. The bridge stays
// running, waits without spending processor time, trying to accept again
// only after a pause, and the live connection carries on; once descriptors
// are free again the waiting client and a new one are relayed, with no stop
// and start. A stop while descriptors are short still ends the bridge and
// closes its listening socket.
std::string descriptor_limit_scenario() {
  Microsocks proxy;
  TcpServer echo_server{echo};
  Profiles profiles;
  BridgeManager manager;
  const std::uint16_t port = free_port();
  manager.start("Limit", profiles.add("Limit", loopback_relay(port, proxy.port(), echo_server.port())));
  if (!eventually([&] { return accepts_connections(port); })) return "the bridge did not start";
  platform::Socket live = connect_to(port);
  if (!echoes(live, "before")) return "the first client was not relayed";

  platform::Socket waiting = platform::tcp_socket_v4();
  {
    DescriptorsUsedUp used_up;
    // The connection itself needs no descriptor; the listener's accept does.
    platform::connect_v4(waiting, "127.0.0.1", port, 5s);
    const auto processor_before = processor_time();
    const int attempts_before = accepts_without_descriptors;
    std::this_thread::sleep_for(1s);
    const auto spent = processor_time() - processor_before;
    const int attempts = accepts_without_descriptors - attempts_before;
    if (spent > 300ms) {
      return "the listener spent " + std::to_string(spent / 1ms) + " ms of processor time in 1 s without descriptors";
    }
    // A pause between attempts of 100 ms makes about 10.
    if (attempts < 2 || attempts > 50) {
      return "the listener tried to accept " + std::to_string(attempts) + " times in 1 s without descriptors";
    }
    if (platform::wait_readable(waiting, 100ms)) return "the waiting client was answered without descriptors";
    if (!manager.is_running("Limit")) return "the bridge stopped running";
    if (!echoes(live, "during")) return "the live connection stopped while descriptors were short";
  }
  if (!echoes(waiting, "waited")) return "the waiting client was not relayed once descriptors were free";
  platform::Socket fresh = connect_to(port);
  if (!echoes(fresh, "fresh")) return "a new client was not relayed once descriptors were free";
  if (!echoes(live, "after")) return "the live connection ended";

  platform::Socket last = platform::tcp_socket_v4();
  {
    DescriptorsUsedUp used_up;
    platform::connect_v4(last, "127.0.0.1", port, 5s);
    std::this_thread::sleep_for(300ms);
    manager.stop("Limit");
    if (manager.is_running("Limit")) return "the bridge runs on after its stop";
  }
  if (accepts_connections(port)) return "the bridge accepts after its stop";
  if (!echoes(live, "stopped")) return "the stop ended a relayed connection";
  return "";
}

TEST(BridgeManagerDescriptorLimit, ServesAgainOnceDescriptorsAreFree) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer runtime fails on its own when descriptors run out";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string failure = descriptor_limit_scenario();
        if (!failure.empty()) std::fprintf(stderr, "%s\n", failure.c_str());
        std::fflush(stderr);
        std::_Exit(failure.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
#endif
