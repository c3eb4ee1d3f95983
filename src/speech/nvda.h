// The speech announcer: speaks texts through the screen reader's controller
// library, or writes them to standard output when the library is not loaded.
#pragma once

#include <string>
#include <string_view>

namespace nvda {

// Speech start-up: finds "nvdaControllerClient32.dll" in the working directory,
// fetches it when missing and configured, loads it and looks up its functions.
// Runs once, on the main thread, before any other thread; never fails.
void start_up();

// Fetches the library into DLL_PATH; true when a file matching DLL_SHA256 now stands there.
bool download_dll();

// Announces `text` (UTF-8). Returns at once; reports nothing.
void speak(std::string_view text);

// Whether start-up loaded the library with both functions.
bool loaded();

}  // namespace nvda
