// Keep-alive: the routine's option values read back from the socket, its one
// error record for a refused system-specific option, and what it leaves alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/keepalive.h"
#include "common/log.h"
#include "platform/keepalive_options.h"
#include "platform/os_name.h"
#include "platform/socket.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

using platform::TcpKeepalive;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Every record of the logger "keepalive" while the test runs.
class KeepaliveRecords {
 public:
  // The observer lambda captures this, so the destructor must clear it with an empty function
  // before the members go; otherwise a later record would reach a destroyed object.
  KeepaliveRecords() {
    logging::set_record_observer([this](const std::string& logger, logging::Level level,
                                        const std::string& message) {
      // Records of other loggers are dropped, and the level is reduced to an "error: " or "other:
      // " prefix so tests can match whole records with StartsWith.
      if (logger != "keepalive") return;
      // The same mutex guards the copy in records(), so a record arriving while a test reads the
      // list is never half-appended.
      std::lock_guard lock(mutex_);
      records_.push_back((level == logging::Level::error ? "error: " : "other: ") + message);
    });
  }
  ~KeepaliveRecords() { logging::set_record_observer({}); }
  // Returns a copy, so matchers run on a snapshot without holding the lock.
  std::vector<std::string> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> records_;
};

// Idle, interval and count are read back only here; on other systems the tests check just the
// flag.
bool on_linux() { return platform::os_name() == "Linux"; }

TEST(EnableKeepalive, AbsentSocketDoesNothing) {
  KeepaliveRecords records;
  // Both entry points must accept a null socket, even with the "Windows" branch and a negative
  // value, without throwing or logging.
  EXPECT_NO_THROW(enable_keepalive(nullptr));
  EXPECT_NO_THROW(enable_keepalive_for_system("Windows", nullptr, -1));
  EXPECT_THAT(records.records(), IsEmpty());
}

struct Accepted {
  std::int64_t seconds;
  bool connected;
};

class EnableKeepaliveAccepted : public ::testing::TestWithParam<Accepted> {};

// Connected and unconnected sockets get the same treatment.
TEST_P(EnableKeepaliveAccepted, SetsTheValuesWithoutARecord) {
  KeepaliveRecords records;
  platform::Socket sock = platform::tcp_socket_v4();
  platform::Socket server;
  // Port 0 lets the system pick a free port, which local_port reads back; server stays alive to
  // the end so the connection stays established.
  if (GetParam().connected) {
    server = platform::tcp_socket_v4();
    platform::bind_v4(server, "127.0.0.1", 0);
    platform::listen_on(server, 1);
    platform::connect_v4(sock, "127.0.0.1", platform::local_port(server), std::chrono::seconds(5));
  }
  enable_keepalive(&sock, GetParam().seconds);

  EXPECT_NE(platform::keepalive_flag(sock), 0);
  if (on_linux()) {
    // The interval and count are fixed by the routine: Accepted{60, false} expects idle 60,
    // interval 5, count 3.
    EXPECT_EQ(platform::tcp_keepalive(sock, TcpKeepalive::idle), GetParam().seconds);
    EXPECT_EQ(platform::tcp_keepalive(sock, TcpKeepalive::interval), 5);
    EXPECT_EQ(platform::tcp_keepalive(sock, TcpKeepalive::count), 3);
  }
  EXPECT_THAT(records.records(), IsEmpty());
}

// 1 and 32767 are the accepted edges; 32767 is also the largest idle time Linux takes, and 40000
// below is refused.
INSTANTIATE_TEST_SUITE_P(Values, EnableKeepaliveAccepted,
                         ::testing::Values(Accepted{30, false}, Accepted{60, false},
                                           Accepted{1, true}, Accepted{32767, false}));

TEST(EnableKeepalive, DefaultIsThirtySeconds) {
  platform::Socket sock = platform::tcp_socket_v4();
  enable_keepalive(&sock);
  EXPECT_NE(platform::keepalive_flag(sock), 0);
  if (on_linux()) {
    // Without a value the idle time is 30 seconds.
    EXPECT_EQ(platform::tcp_keepalive(sock, TcpKeepalive::idle), 30);
  }
}

// Values the system refuses, or that do not fit its field, end in exactly one
// record; keep-alive stays on and the later options keep the system's values.
class EnableKeepaliveRefused : public ::testing::TestWithParam<std::int64_t> {};

TEST_P(EnableKeepaliveRefused, LogsOnceAndLeavesTheRest) {
  const std::string system = platform::os_name();
  if (system != "Linux" && system != "Windows") {
    GTEST_SKIP() << "no refusal known on " << system;
  }
  // On Windows only the millisecond field can overflow; Linux refuses more.
  const std::int64_t seconds = GetParam();
  // Windows takes milliseconds in a 32-bit field: 4294967 s is 4294967000 ms and fits under
  // 4294967295, while 4294968 s is 4294968000 ms and does not. On Linux every value listed is
  // refused.
  const bool refused_here = system == "Linux" || seconds < 0 || seconds > 4294967;
  if (!refused_here) {
    GTEST_SKIP() << seconds << " s fits on " << system;
  }

  KeepaliveRecords records;
  platform::Socket sock = platform::tcp_socket_v4();
  // Snapshot taken before the call, so the checks below show the interval and count after a
  // refused idle time were left untouched.
  int interval_before = 0, count_before = 0;
  if (system == "Linux") {
    interval_before = platform::tcp_keepalive(sock, TcpKeepalive::interval);
    count_before = platform::tcp_keepalive(sock, TcpKeepalive::count);
  }
  EXPECT_NO_THROW(enable_keepalive(&sock, seconds));

  const std::string prefix =
      system == "Linux" ? "error: Failed to set Linux Keep-Alive: " : "error: Failed to set Windows Keep-Alive: ";
  // A single matcher in ElementsAre requires exactly one record, not one per option.
  EXPECT_THAT(records.records(), ElementsAre(StartsWith(prefix)));
  EXPECT_NE(platform::keepalive_flag(sock), 0);
  if (system == "Linux") {
    EXPECT_EQ(platform::tcp_keepalive(sock, TcpKeepalive::interval), interval_before);
    EXPECT_EQ(platform::tcp_keepalive(sock, TcpKeepalive::count), count_before);
  }
}

INSTANTIATE_TEST_SUITE_P(Seconds, EnableKeepaliveRefused,
                         ::testing::Values(std::int64_t{0}, std::int64_t{-5}, std::int64_t{40000},
                                           std::int64_t{4294968},
                                           std::int64_t{std::numeric_limits<int>::max()} + 1,
                                           std::numeric_limits<std::int64_t>::max(),
                                           std::numeric_limits<std::int64_t>::min()));

TEST(EnableKeepalive, OtherSystemsGetOnlyTheFlag) {
  KeepaliveRecords records;
  platform::Socket sock = platform::tcp_socket_v4();
  // The idle time is read first so the check below shows that neither "linux" in lower case nor an
  // unknown name sets it; only the exact system name selects the per-system step.
  int idle_before = on_linux() ? platform::tcp_keepalive(sock, TcpKeepalive::idle) : 0;
  enable_keepalive_for_system("linux", &sock, 99);
  enable_keepalive_for_system("Plan 9", &sock, 99);
  EXPECT_NE(platform::keepalive_flag(sock), 0);
  if (on_linux()) {
    EXPECT_EQ(platform::tcp_keepalive(sock, TcpKeepalive::idle), idle_before);
  }
  EXPECT_THAT(records.records(), IsEmpty());
}

// The Windows step on a system without its socket control is a logged failure
// of the guarded part, like any refusal.
TEST(EnableKeepalive, MissingSystemControlIsLoggedNotThrown) {
  // Here the real control would succeed and the expected error record would not appear.
  if (platform::os_name() == "Windows") {
    GTEST_SKIP() << "the control exists here";
  }
  KeepaliveRecords records;
  platform::Socket sock = platform::tcp_socket_v4();
  // Forcing the Windows step elsewhere makes its control fail; the failure is caught and logged,
  // and the flag set before it stays on.
  EXPECT_NO_THROW(enable_keepalive_for_system("Windows", &sock, 30));
  EXPECT_THAT(records.records(), ElementsAre(StartsWith("error: Failed to set Windows Keep-Alive: ")));
  EXPECT_NE(platform::keepalive_flag(sock), 0);
}

#ifndef _WIN32
// A refused SO_KEEPALIVE is the caller's failure, and nothing is logged.
TEST(EnableKeepalive, RefusedFlagThrowsWithoutARecord) {
  KeepaliveRecords records;
  // A descriptor for /dev/null is not a socket, so the first step, SO_KEEPALIVE, fails; that
  // failure is thrown as SocketError and produces no record.
  platform::Socket not_a_socket(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(not_a_socket.is_open());
  EXPECT_THROW(enable_keepalive(&not_a_socket, 30), platform::SocketError);
  EXPECT_THAT(records.records(), IsEmpty());
}
#endif

}  // namespace
