// Built-in settings of the speech announcer. Nothing else reads them.
#pragma once

#include <atomic>
#include <string>

namespace config {

// Cancel the speech in progress before each new text; read at every request.
extern std::atomic<bool> SPEECH_INTERRUPT_ENABLED;
// HTTPS address of the controller library, fetched when the library is missing.
// Empty: no address is built in, and nothing is fetched.
extern std::string DLL_URL;
// SHA-256 digest (64 hexadecimal digits) that a fetched library must match.
extern std::string DLL_SHA256;

}  // namespace config
