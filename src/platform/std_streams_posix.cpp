// POSIX: a standard descriptor that is not open is opened on /dev/null, and
// SIGPIPE is ignored.
#include "platform/std_streams.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace platform {
namespace {

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

void attach_null(int fd, int flags) {
  if (is_open(fd)) return;
  const int null_fd = open("/dev/null", flags);
  if (null_fd < 0 || null_fd == fd) return;
  dup2(null_fd, fd);
  close(null_fd);
}

}  // namespace

void attach_missing_std_streams() {
  attach_null(STDIN_FILENO, O_RDONLY);
  attach_null(STDOUT_FILENO, O_WRONLY);
  attach_null(STDERR_FILENO, O_WRONLY);
}

void ignore_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace platform
