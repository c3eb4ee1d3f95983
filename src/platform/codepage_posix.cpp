// windows-1252, the Western ANSI code page, by table: bytes 0x80 to 0x9F map
// to their own characters (five of them are undefined), every other byte to the
// code point of the same value.
#include "platform/codepage.h"

#include <algorithm>
#include <iterator>

#include "common/unicode_text.h"

namespace platform {
namespace {

constexpr char32_t kUndefined = 0xFFFF;

constexpr char32_t kHighControls[32] = {
    0x20AC, kUndefined, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, kUndefined, 0x017D, kUndefined,
    kUndefined, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, kUndefined, 0x017E, 0x0178,
};

char32_t decode_byte(unsigned char byte) {
  return (byte >= 0x80 && byte <= 0x9F) ? kHighControls[byte - 0x80] : byte;
}

std::optional<unsigned char> encode_code_point(char32_t cp) {
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<unsigned char>(cp);
  const auto it = std::find(std::begin(kHighControls), std::end(kHighControls), cp);
  if (cp == kUndefined || it == std::end(kHighControls)) return std::nullopt;
  return static_cast<unsigned char>(0x80 + (it - std::begin(kHighControls)));
}

}  // namespace

std::optional<std::string> ansi_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const char32_t cp = decode_byte(static_cast<unsigned char>(c));
    if (cp == kUndefined) return std::nullopt;
    unicode::append_utf8(out, cp);
  }
  return out;
}

std::optional<std::string> utf8_to_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto cp = unicode::next_code_point(text, pos);
    if (!cp) return std::nullopt;
    const auto byte = encode_code_point(*cp);
    if (!byte) return std::nullopt;
    out += static_cast<char>(*byte);
  }
  return out;
}

std::string ansi_code_page_name() { return "windows-1252"; }

}  // namespace platform
