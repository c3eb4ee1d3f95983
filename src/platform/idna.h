// IDNA 2003 (RFC 3490) ToASCII of one label, through the system's IDN library.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The ASCII form of one UTF-8 label (no dots), unassigned code points allowed
// as for a lookup, the STD3 host name rules not applied; nullopt when the
// label has no such form.
std::optional<std::string> idna_label_to_ascii(std::string_view utf8_label);

}  // namespace platform
