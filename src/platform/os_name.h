// The running operating system's name as the platform reports it:
// "Windows", "Linux", "Darwin", or whatever else the system calls itself.
#pragma once

#include <string>

namespace platform {
std::string os_name();
}
