// Windows always reports itself as "Windows".
#include "platform/os_name.h"

namespace platform {

std::string os_name() { return "Windows"; }

}  // namespace platform
