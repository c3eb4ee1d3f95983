// Small Unicode helpers over UTF-8 text, built on tables generated from the
// Unicode character database at build time: code point decoding and encoding,
// decimal digit values, white space and lower-casing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace unicode {

// The code point that starts at `pos`, advancing `pos` past it; nullopt (and
// `pos` unchanged) for an ill-formed UTF-8 sequence.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos);

void append_utf8(std::string& out, char32_t cp);

// The digit value (0 to 9) of a character of general category Nd, or -1.
int decimal_digit_value(char32_t cp);

// White space as text tools commonly strip it: the Unicode White_Space
// characters plus the information separators U+001C to U+001F.
bool is_space(char32_t cp);

// Simple lower-case mapping of every character; bytes that are not
// well-formed UTF-8 are copied unchanged.
std::string to_lower(std::string_view text);

}  // namespace unicode
