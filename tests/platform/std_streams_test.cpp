// A windowed process started without some standard streams gets the null
// device in their place, with the right access; streams it received stay. A
// write to a standard output whose reader has gone fails and ends nothing.
#include "platform/std_streams.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <ostream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct StreamsCase {
  std::string label;
  std::array<bool, 3> closed;  // stdin, stdout, stderr closed before the call
};

void PrintTo(const StreamsCase& c, std::ostream* os) { *os << c.label; }

class StdStreamsTest : public ::testing::TestWithParam<StreamsCase> {};

bool is_null_device(int fd) {
  struct stat fd_stat {}, null_stat {};
  return fstat(fd, &fd_stat) == 0 && stat("/dev/null", &null_stat) == 0 &&
         S_ISCHR(fd_stat.st_mode) && fd_stat.st_rdev == null_stat.st_rdev;
}

bool is_fifo(int fd) {
  struct stat fd_stat {};
  return fstat(fd, &fd_stat) == 0 && S_ISFIFO(fd_stat.st_mode);
}

// Runs in the child, whose standard streams are pipes or closed; the exit code
// carries one failure bit per stream.
int check_streams(const std::array<bool, 3>& closed) {
  platform::attach_missing_std_streams();
  const std::array<int, 3> access = {O_RDONLY, O_WRONLY, O_WRONLY};
  int failures = 0;
  for (int fd = 0; fd < 3; ++fd) {
    const int flags = fcntl(fd, F_GETFL);
    const bool ok = closed[fd] ? (is_null_device(fd) && flags != -1 && (flags & O_ACCMODE) == access[fd])
                               : is_fifo(fd);
    if (!ok) failures |= 1 << fd;
  }
  // Writing to a replaced stream must not fail.
  if (closed[1] && write(STDOUT_FILENO, "x", 1) != 1) failures |= 8;
  if (closed[2] && write(STDERR_FILENO, "x", 1) != 1) failures |= 16;
  return failures;
}

TEST_P(StdStreamsTest, MissingStreamsLeadToTheNullDevice) {
  const StreamsCase& c = GetParam();
  std::array<int, 2> pipes[3];
  for (auto& p : pipes) ASSERT_EQ(pipe(p.data()), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(pipes[0][0], 0);
    dup2(pipes[1][1], 1);
    dup2(pipes[2][1], 2);
    for (auto& p : pipes) {
      close(p[0]);
      close(p[1]);
    }
    for (int fd = 0; fd < 3; ++fd)
      if (c.closed[fd]) close(fd);
    _exit(check_streams(c.closed));
  }
  for (auto& p : pipes) {
    close(p[0]);
    close(p[1]);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failure bits: 1 stdin, 2 stdout, 4 stderr, 8/16 write";
}

INSTANTIATE_TEST_SUITE_P(
    Streams, StdStreamsTest,
    ::testing::Values(StreamsCase{"AllClosed", {true, true, true}},
                      StreamsCase{"NoneClosed", {false, false, false}},
                      StreamsCase{"OutputAndErrorClosed", {false, true, true}},
                      StreamsCase{"OnlyInputClosed", {true, false, false}},
                      StreamsCase{"OnlyErrorClosed", {false, false, true}}),
    [](const auto& info) { return info.param.label; });

// The child starts with SIGPIPE at its default, as a program started from a
// desktop does; the exit code says how the write to the gone reader went.
TEST(BrokenPipesTest, WriteToAGoneReaderFailsWithoutEndingTheProcess) {
  std::array<int, 2> ends;
  ASSERT_EQ(pipe(ends.data()), 0);
  close(ends[0]);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::signal(SIGPIPE, SIG_DFL);
    dup2(ends[1], STDOUT_FILENO);
    close(ends[1]);
    platform::ignore_broken_pipes();
    const bool failed = write(STDOUT_FILENO, "x", 1) == -1 && errno == EPIPE;
    _exit(failed ? 0 : 1);
  }
  close(ends[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write did not fail with EPIPE";
}

}  // namespace
