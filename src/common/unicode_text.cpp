// Unicode helpers over UTF-8 text; the tables come from the build.
#include "common/unicode_text.h"

#include <algorithm>
#include <iterator>

#include "unicode_tables.inc"

namespace unicode {

// Advances `pos` only on success, so a caller that gets nullopt must step past the bad byte
// itself. ASCII is returned from the lead byte alone.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t length;
  char32_t cp;
  char32_t minimum;
  // Leads 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms, and
  // leads from 0xF5 up would exceed U+10FFFF. Any other lead, including a stray continuation byte,
  // fails below.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the text fails instead of reading past it.
  if (text.size() - pos < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char trail = byte(pos + i);
    if ((trail & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (trail & 0x3F);
  }
  // Rejects overlong forms by the per-length minimum, so E0 80 80 decodes to 0, which is below
  // 0x800 and fails. It also rejects UTF-16 surrogates.
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  pos += length;
  return cp;
}

// The byte count follows the code point's size; U+20AC gives 0xE2, then 0x82 from bits 6 to 11,
// then 0xAC from the low six bits.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int decimal_digit_value(char32_t cp) {
  // upper_bound finds the first run starting above `cp`, so the run before it is the only one that
  // can hold `cp`; a code point three past that run's first gives its first_value plus 3.
  const auto run = std::upper_bound(std::begin(kDigitRuns), std::end(kDigitRuns), cp,
                                    [](char32_t c, const DigitRun& r) { return c < r.first; });
  if (run == std::begin(kDigitRuns)) return -1;
  const DigitRun& r = *std::prev(run);
  if (cp > r.last) return -1;
  return r.first_value + static_cast<int>(cp - r.first);
}

bool is_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

namespace {
// Binary search over the mappings sorted by `from`; characters without an entry are their own
// lower case.
char32_t lower_of(char32_t cp) {
  const auto it = std::lower_bound(std::begin(kLowerMappings), std::end(kLowerMappings), cp,
                                   [](const LowerMapping& m, char32_t c) { return m.from < c; });
  return (it != std::end(kLowerMappings) && it->from == cp) ? it->to : cp;
}
}  // namespace

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const unsigned char b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b);
      ++pos;
      continue;
    }
    if (const auto cp = next_code_point(text, pos)) {
      append_utf8(out, lower_of(*cp));
    } else {
      // Needed for progress, since a failed decode leaves `pos` where it was; decoding resumes at
      // the very next byte.
      out += text[pos++];
    }
  }
  return out;
}

}  // namespace unicode
