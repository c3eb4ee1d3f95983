// The speech announcer. Start-up finds, fetches and loads the screen reader's
// controller library once; each request then speaks on a short detached thread
// of its own, or, without the library, goes to standard output.
#include "speech/nvda.h"

#include <cctype>
#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "common/log.h"
#include "common/unicode_text.h"
#include "platform/detached_thread.h"
#include "platform/sha256.h"
#include "speech/config.h"

namespace nvda {

std::filesystem::path DLL_PATH;
bool NVDA_LOADED = false;
platform::DynamicLibrary& nvda_lib = *new platform::DynamicLibrary;
platform::FetchOptions fetch_options;

namespace {

// The controller library's two functions. Their results are never read.
using SpeakTextFunction = int (*)(const char16_t*);
using CancelSpeechFunction = int (*)();

logging::Logger& logger = logging::get_logger("nvda");
SpeakTextFunction speak_text_function = nullptr;
CancelSpeechFunction cancel_speech_function = nullptr;

constexpr std::string_view kConsolePrefix = "Simulated Speak (NVDA not loaded): ";
constexpr std::string_view kSilentMarker = "Simulated";
constexpr char32_t kInvalid = 0xFFFD;

const std::string kDllFile(DLL_FILE);

std::string path_text(const std::filesystem::path& path) {
  auto utf8 = path.u8string();
  return std::string(utf8.begin(), utf8.end());
}

// The code point at text[pos], advancing past it; a malformed sequence gives
// U+FFFD and advances one byte.
char32_t decode_utf8(std::string_view text, size_t& pos) {
  if (std::optional<char32_t> code = unicode::next_code_point(text, pos)) return *code;
  ++pos;
  return kInvalid;
}

// NUL-terminated UTF-16 for the library; malformed UTF-8 becomes U+FFFD.
std::u16string to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    char32_t code = decode_utf8(text, pos);
    if (code >= 0x10000) {
      code -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(code));
    }
  }
  return out;
}

// Whether the text, leading white space aside, begins with the marker of a
// simulated announcement.
bool begins_with_silent_marker(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t next = pos;
    if (!unicode::is_space(decode_utf8(text, next))) break;
    pos = next;
  }
  return text.substr(pos).starts_with(kSilentMarker);
}

void write_console_line(std::string_view text) {
  std::string line(kConsolePrefix);
  line += text;
  line += '\n';
  // One write per line, so lines of concurrent callers stay whole.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string debug_record(std::string_view text) {
  std::string record = "NVDA Speak Request: '";
  record += text;
  record += "' (Interrupt enabled: ";
  record += config::SPEECH_INTERRUPT_ENABLED ? "True" : "False";
  record += ")";
  return record;
}

// True when something (a file, a folder, a link, or an entry we cannot even
// inspect) stands at `path`.
bool something_exists_at(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found;
}

bool is_hex_digest(std::string_view digest) {
  if (digest.size() != 64) return false;
  for (char c : digest) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string to_lower_ascii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Removes the temporary download unless it was moved into place.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (!path_.empty()) {
      std::error_code ignored;
      std::filesystem::remove(path_, ignored);
    }
  }
  const std::filesystem::path& path() const { return path_; }
  void move_to(const std::filesystem::path& target) {
    std::filesystem::rename(path_, target);
    path_.clear();
  }

 private:
  std::filesystem::path path_;
};

void fetch_and_check() {
  if (!is_hex_digest(config::DLL_SHA256)) {
    throw std::runtime_error("the expected SHA-256 digest is not 64 hexadecimal digits");
  }
  TemporaryFile download(platform::create_unique_file(DLL_PATH.parent_path(), DLL_FILE));
  platform::https_fetch(config::DLL_URL, download.path(), fetch_options);
  std::string actual = platform::sha256_file_hex(download.path());
  std::string expected = to_lower_ascii(config::DLL_SHA256);
  if (actual != expected) {
    throw std::runtime_error("SHA-256 digest mismatch (expected " + expected + ", got " + actual + ")");
  }
  download.move_to(DLL_PATH);
}

void load_library() {
  nvda_lib = platform::DynamicLibrary::load(DLL_PATH);
  nvda_lib.keep_loaded();
  void* speak_text = nvda_lib.symbol("nvdaController_speakText");
  void* cancel_speech = speak_text ? nvda_lib.symbol("nvdaController_cancelSpeech") : nullptr;
  if (speak_text == nullptr || cancel_speech == nullptr) {
    logger.error(kDllFile + " loaded but required functions ('speakText', 'cancelSpeech') were not found.");
    return;
  }
  speak_text_function = reinterpret_cast<SpeakTextFunction>(speak_text);
  cancel_speech_function = reinterpret_cast<CancelSpeechFunction>(cancel_speech);
  NVDA_LOADED = true;
  logger.info("NVDA Controller DLL (with speak and cancel support) loaded successfully.");
}

// One record per request that could not be spoken; a failure to write it is
// dropped too, since speech never reports to its caller.
void log_speech_failure(const char* description) noexcept {
  try {
    logger.error(std::string("Error during NVDA speak thread: ") + description);
  } catch (...) {
  }
}

void log_loading_failure(const char* description) {
  logger.error("An unexpected error occurred while loading " + kDllFile + ": " + description);
}

}  // namespace

bool loaded() { return NVDA_LOADED; }

bool download_dll() {
  if (config::DLL_URL.empty() || config::DLL_SHA256.empty()) return false;
  logger.info("Attempting to download " + kDllFile + " from " + config::DLL_URL + "...");
  try {
    fetch_and_check();
  } catch (const std::exception& failure) {
    logger.error("Failed to download " + kDllFile + ": " + failure.what());
    return false;
  }
  logger.info(kDllFile + " downloaded successfully to " + path_text(DLL_PATH) + ".");
  return true;
}

void start_up() {
  NVDA_LOADED = false;
  nvda_lib = platform::DynamicLibrary();
  speak_text_function = nullptr;
  cancel_speech_function = nullptr;
  try {
    DLL_PATH = std::filesystem::current_path() / DLL_FILE;
  } catch (const std::exception& failure) {
    DLL_PATH.clear();
    log_loading_failure(failure.what());
    return;
  }

  bool fetch_attempted = false;
  if (!something_exists_at(DLL_PATH)) {
    fetch_attempted = !config::DLL_URL.empty() && !config::DLL_SHA256.empty();
    if (!download_dll()) logger.error("Cannot proceed without " + kDllFile + ".");
  }

  try {
    if (something_exists_at(DLL_PATH)) {
      load_library();
    } else if (fetch_attempted) {
      logger.error(kDllFile + " not found at " + path_text(DLL_PATH) + " after download attempt.");
    }
  } catch (const std::exception& failure) {
    log_loading_failure(failure.what());
  }
}

namespace {

// One request through the library, on the calling thread.
void speak_through_library(std::string_view text, SpeakTextFunction speak_text,
                           CancelSpeechFunction cancel_speech) noexcept {
  try {
    if (config::SPEECH_INTERRUPT_ENABLED) cancel_speech();
    std::u16string utf16 = to_utf16(text);
    speak_text(utf16.c_str());
  } catch (const std::exception& failure) {
    log_speech_failure(failure.what());
  } catch (...) {
    log_speech_failure("unknown failure");
  }
}

// One announcement: through the library, on a speech thread of its own or,
// with `wait`, on the caller's thread; else on standard output.
void announce(std::string_view text, bool wait) noexcept {
  try {
    if (NVDA_LOADED && nvda_lib) {
      if (logger.wants(logging::Level::debug)) logger.debug(debug_record(text));
      if (wait) {
        speak_through_library(text, speak_text_function, cancel_speech_function);
        return;
      }
      auto _speak_worker = [text = std::string(text), speak_text = speak_text_function,
                            cancel_speech = cancel_speech_function] {
        speak_through_library(text, speak_text, cancel_speech);
      };
      platform::start_detached_thread(std::move(_speak_worker));
      return;
    }
    if (begins_with_silent_marker(text)) return;
    write_console_line(text);
  } catch (const std::exception& failure) {
    // Most often the system refused the speech thread: this announcement is
    // dropped, and the caller (a listener, a relay, the window) carries on.
    log_speech_failure(failure.what());
  } catch (...) {
    log_speech_failure("unknown failure");
  }
}

}  // namespace

void speak(std::string_view text) noexcept { announce(text, false); }

void speak_and_wait(std::string_view text) noexcept { announce(text, true); }

}  // namespace nvda
