// GNU libidn, which implements IDNA 2003.
#include "platform/idna.h"

#include <idna.h>

#include <cstdlib>
#include <memory>

namespace platform {

// Taking ownership before the checks frees the library's buffer with std::free on every return
// path, the failing ones included; freeing a null pointer does nothing.
std::optional<std::string> idna_label_to_ascii(std::string_view utf8_label) {
  std::string input(utf8_label);
  char* output = nullptr;
  int rc = idna_to_ascii_8z(input.c_str(), &output, IDNA_ALLOW_UNASSIGNED);
  std::unique_ptr<char, decltype(&std::free)> owned(output, &std::free);
  if (rc != IDNA_SUCCESS || output == nullptr) return std::nullopt;
  return std::string(output);
}

}  // namespace platform
