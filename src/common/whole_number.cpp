// The whole-number conversion of profile texts. Its white space is that of the
// general text helpers without the separators U+001C to U+001F.
#include "common/whole_number.h"

#include <limits>
#include <vector>

#include "common/unicode_text.h"

namespace {

bool is_number_space(char32_t cp) {
  return unicode::is_space(cp) && (cp < 0x1C || cp > 0x1F);
}

}  // namespace

std::optional<std::int64_t> parse_whole_number(std::string_view text) {
  std::vector<char32_t> cps;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto cp = unicode::next_code_point(text, pos);
    if (!cp) return std::nullopt;
    cps.push_back(*cp);
  }
  std::size_t begin = 0;
  std::size_t end = cps.size();
  while (begin < end && is_number_space(cps[begin])) ++begin;
  while (end > begin && is_number_space(cps[end - 1])) --end;

  bool negative = false;
  if (begin < end && (cps[begin] == U'+' || cps[begin] == U'-')) {
    negative = cps[begin] == U'-';
    ++begin;
  }
  if (begin == end) return std::nullopt;

  // Accumulate towards the sign's side so INT64_MIN is reachable; stop growing
  // once saturated but keep checking the rest of the text.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  bool saturated = false;
  bool previous_was_digit = false;
  for (std::size_t i = begin; i < end; ++i) {
    if (cps[i] == U'_') {
      if (!previous_was_digit || i + 1 == end) return std::nullopt;
      previous_was_digit = false;
      continue;
    }
    const int digit = unicode::decimal_digit_value(cps[i]);
    if (digit < 0) return std::nullopt;
    previous_was_digit = true;
    if (saturated) continue;
    if (negative) {
      if (value < (kMin + digit) / 10) {
        value = kMin;
        saturated = true;
      } else {
        value = value * 10 - digit;
      }
    } else {
      if (value > (kMax - digit) / 10) {
        value = kMax;
        saturated = true;
      } else {
        value = value * 10 + digit;
      }
    }
  }
  return value;
}
