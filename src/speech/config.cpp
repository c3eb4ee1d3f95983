// Built-in settings of the speech announcer: interruption on, no download
// address and no digest built in.
#include "speech/config.h"

namespace config {

std::atomic<bool> SPEECH_INTERRUPT_ENABLED{true};
std::string DLL_URL;
std::string DLL_SHA256;

}  // namespace config
