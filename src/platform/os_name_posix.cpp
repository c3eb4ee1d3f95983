// POSIX: the kernel's name from uname(2), e.g. "Linux" or "Darwin".
#include "platform/os_name.h"

#include <sys/utsname.h>

#include <cerrno>
#include <system_error>

namespace platform {

std::string os_name() {
  struct utsname info {};
  if (uname(&info) != 0) throw std::system_error(errno, std::generic_category(), "uname");
  return info.sysname;
}

}  // namespace platform
