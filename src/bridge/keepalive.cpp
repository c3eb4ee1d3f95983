// Module keepalive: turns TCP keep-alive on for one socket and sets the idle
// time with the running system's own options. A refused system-specific
// option is logged once on the logger "keepalive" and swallowed.
//
// A `seconds` that does not fit the system's field (negative, or beyond the
// unsigned 32-bit millisecond count on Windows or the int option value
// elsewhere) is refused inside the guarded part: it ends in the logged
// failure, never in a changed value.
#include "bridge/keepalive.h"

#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>

#include "common/log.h"
#include "platform/keepalive_options.h"
#include "platform/os_name.h"

namespace {

logging::Logger& logger = logging::get_logger("keepalive");

constexpr std::int64_t ms_per_second = 1000;
constexpr std::uint32_t windows_interval_ms = 5000;
constexpr int linux_interval_s = 5;
constexpr int linux_probe_count = 3;
constexpr int darwin_keepalive_option = 16;

class OutOfRange : public std::exception {
 public:
  explicit OutOfRange(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// seconds x 1000, or nullopt when the product leaves the int64 range.
std::optional<std::int64_t> to_milliseconds(std::int64_t seconds) {
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / ms_per_second;
  if (seconds > limit || seconds < -limit) return std::nullopt;
  return seconds * ms_per_second;
}

std::uint32_t as_field(std::optional<std::int64_t> ms, std::int64_t seconds) {
  if (!ms || *ms < 0 || *ms > std::numeric_limits<std::uint32_t>::max()) {
    throw OutOfRange("keep-alive time of " + std::to_string(seconds) +
                     " s does not fit the 32-bit millisecond field");
  }
  return static_cast<std::uint32_t>(*ms);
}

int as_int(std::int64_t seconds) {
  if (seconds < std::numeric_limits<int>::min() || seconds > std::numeric_limits<int>::max()) {
    throw OutOfRange("keep-alive time of " + std::to_string(seconds) +
                     " s does not fit the option's value");
  }
  return static_cast<int>(seconds);
}

template <typename Step>
void guarded(const char* prefix, Step step) {
  try {
    step();
  } catch (const std::exception& e) {
    logger.error(std::string(prefix) + e.what());
  } catch (...) {
    logger.error(std::string(prefix) + "unknown error");
  }
}

}  // namespace

void enable_keepalive(platform::Socket* sock, std::int64_t seconds) {
  if (sock == nullptr) return;
  enable_keepalive_for_system(platform::os_name(), sock, seconds);
}

void enable_keepalive_for_system(const std::string& system, platform::Socket* sock,
                                 std::int64_t seconds) {
  if (sock == nullptr) return;
  platform::set_keepalive_flag(*sock, 1);

  if (system == "Windows") {
    const std::optional<std::int64_t> timeout_ms = to_milliseconds(seconds);
    guarded("Failed to set Windows Keep-Alive: ", [&] {
      platform::set_keepalive_vals(*sock, 1, as_field(timeout_ms, seconds), windows_interval_ms);
    });
  } else if (system == "Linux") {
    guarded("Failed to set Linux Keep-Alive: ", [&] {
      platform::set_tcp_keepalive(*sock, platform::TcpKeepalive::idle, as_int(seconds));
      platform::set_tcp_keepalive(*sock, platform::TcpKeepalive::interval, linux_interval_s);
      platform::set_tcp_keepalive(*sock, platform::TcpKeepalive::count, linux_probe_count);
    });
  } else if (system == "Darwin") {
    guarded("Failed to set MacOS Keep-Alive: ", [&] {
      platform::set_tcp_option_number(*sock, darwin_keepalive_option, as_int(seconds));
    });
  }
}
