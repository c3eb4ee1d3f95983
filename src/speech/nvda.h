// The speech announcer: speaks texts through the screen reader's controller
// library, or writes them to standard output when the library is not loaded.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/dynamic_library.h"
#include "platform/https_fetch.h"

namespace nvda {

// Speech start-up: finds "nvdaControllerClient32.dll" in the working directory,
// fetches it when missing and configured, loads it and looks up its functions.
// Runs once, on the main thread, before any other thread; never fails.
void start_up();

// Fetches the library into DLL_PATH; true when a file matching DLL_SHA256 now stands there.
bool download_dll();

// Announces `text` (UTF-8). Returns at once and never throws: a request that
// cannot be spoken (even for want of a thread) is dropped with an error record.
void speak(std::string_view text) noexcept;

// Announces `text` like speak, but on the calling thread: it returns once the
// library has taken the request (or the console line is written), so that a
// last announcement is not cut off when the process ends right after it.
void speak_and_wait(std::string_view text) noexcept;

// Whether start-up loaded the library with both functions.
bool loaded();

// The state that start-up sets and every request reads afterwards.
inline constexpr std::string_view DLL_FILE = "nvdaControllerClient32.dll";
extern std::filesystem::path DLL_PATH;
extern bool NVDA_LOADED;
// Never destroyed, so that requests made while the process exits still find it.
extern platform::DynamicLibrary& nvda_lib;

// How download_dll fetches: the program keeps the defaults; tests shorten the
// time-outs and trust the CA of their own server.
extern platform::FetchOptions fetch_options;

}  // namespace nvda
