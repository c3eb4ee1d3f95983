// The benchmark's headless bridge with a standard output whose reader has
// gone: its "ready" line and its announcements (a bridge's start, a failed
// proxy link on a relay thread) are lost, and it still ends normally when its
// standard input closes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge_test_support.h"

namespace {

using namespace bridge_test;

TEST(BenchDriver, StandardOutputWithoutReaderEndsNothing) {
  const std::uint16_t local = free_port();
  const std::uint16_t no_proxy = free_port();  // nothing listens there
  std::vector<std::string> args = {BENCH_BRIDGE_DRIVER, "B:" + std::to_string(local) + ":" +
                                                             std::to_string(no_proxy) + ":7"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int input[2], output[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  ::close(output[0]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // SIGPIPE at its default, whatever this process does with it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &pipe_signal);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(input[0]);
  ::close(output[1]);
  ASSERT_EQ(rc, 0);

  int status = 0;
  auto ended = [&] { return ::waitpid(pid, &status, WNOHANG) == pid; };
  EXPECT_TRUE(eventually([&] { return accepts_connections(local); }));
  platform::Socket client = connect_to(local);
  EXPECT_TRUE(sees_end_of_stream(client));  // after "Proxy link for B failed."
  ::close(input[1]);
  if (!eventually(ended)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the driver did not end";
  }
  ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
