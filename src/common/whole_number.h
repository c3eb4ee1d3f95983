// The one rule by which a profile text becomes a whole number: optional white
// space, an optional sign, decimal digits of any script (single underscores
// allowed between digits), optional white space; base 10.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The number that a UTF-8 text holds, or nullopt when the text is not a whole
// number. A value beyond the int64 range comes back saturated to INT64_MIN or
// INT64_MAX, so a caller's range test on the result is exact for any range
// strictly inside int64: "not a number" is nullopt, "outside my range" is a
// value that fails the caller's test.
std::optional<std::int64_t> parse_whole_number(std::string_view text);
