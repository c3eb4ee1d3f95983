// The whole-number conversion against one table: every accepted form, every
// rejected one, digits of other scripts, the white-space list, and saturation.
#include "common/whole_number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace {

// The bounds that out-of-range text saturates to instead of being refused.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// One row of the table: expected holds the converted value, or nullopt where the text must be
// refused.
struct Case {
  const char* label;
  std::string text;
  std::optional<std::int64_t> expected;
};

// Makes googletest print a row by its label. The suite has no name generator, so its tests are
// numbered, and labels, spaces and all, only show in failure output.
void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

// The white space of the conversion, each of which must be accepted around a number.
const char* const kWhiteSpace[] = {
    " ", "\t", "\n", "\v", "\f", "\r", "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002",
    "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028",
    "\u2029", "\u202F", "\u205F", "\u3000",
};

// Accepted rows come first, then refused ones. Together they fix the grammar: optional white
// space, at most one sign directly before the digits, and digits of any listed script, even mixed.
// Underscores may appear only singly, between two digits, followed by optional white space.
std::vector<Case> cases() {
  // Values beyond int64 saturate, but leading zeros never count toward the limit, and a bad
  // character after an overflowing run still refuses the whole text. A hex escape such as "\x1c"
  // is closed before the next literal so it cannot swallow the following character. The NUL row
  // passes its length, 3, because a literal alone would stop at the NUL.
  std::vector<Case> list = {
      {"plain", "4000", 4000},
      {"zero", "0", 0},
      {"leading zeros", "0001080", 1080},
      {"all zeros", "0000", 0},
      {"plus sign", "+23", 23},
      {"minus sign", "-23", -23},
      {"minus zero", "-0", 0},
      {"blanks around", "  30  ", 30},
      {"mixed white space around", "\t\r\n 7 \u3000\u00A0", 7},
      {"white space around a sign", " -5 ", -5},
      {"underscore between digits", "1_080", 1080},
      {"several single underscores", "1_0_8_0", 1080},
      {"underscore after a leading zero", "0_1", 1},
      {"arabic-indic digits", "\u0664\u0660\u0660\u0660", 4000},
      {"extended arabic-indic digits", "\u06F2\u06F3", 23},
      {"devanagari digits", "\u0968\u0969", 23},
      {"fullwidth digits", "\uFF11\uFF10\uFF18\uFF10", 1080},
      {"mathematical bold digits", "\U0001D7CF\U0001D7CE", 10},
      {"mixed scripts", "1\u0660\uFF18\u0966", 1080},
      {"underscore between script digits", "\u0661_\u0662", 12},
      {"signed script digits", "-\uFF19", -9},
      {"int64 max", "9223372036854775807", kMax},
      {"int64 min", "-9223372036854775808", kMin},
      {"one above int64 max saturates", "9223372036854775808", kMax},
      {"one below int64 min saturates", "-9223372036854775809", kMin},
      {"huge saturates high", std::string(5000, '9'), kMax},
      {"huge saturates low", "-" + std::string(5000, '9'), kMin},
      {"huge with leading zeros stays exact", std::string(4000, '0') + "65535", 65535},

      {"empty", "", std::nullopt},
      {"blank only", "   ", std::nullopt},
      {"white space only", "\t\n\u3000", std::nullopt},
      {"sign alone", "+", std::nullopt},
      {"minus alone", "-", std::nullopt},
      {"sign with blanks only", " - ", std::nullopt},
      {"blank between sign and digits", "- 5", std::nullopt},
      {"two signs", "+-5", std::nullopt},
      {"sign after digits", "5-", std::nullopt},
      {"blank inside", "10 80", std::nullopt},
      {"decimal point", "80.0", std::nullopt},
      {"trailing point", "80.", std::nullopt},
      {"comma", "1,080", std::nullopt},
      {"exponent", "1e3", std::nullopt},
      {"upper exponent", "1E3", std::nullopt},
      {"hex prefix", "0x50", std::nullopt},
      {"octal prefix", "0o17", std::nullopt},
      {"binary prefix", "0b101", std::nullopt},
      {"letters", "port", std::nullopt},
      {"leading underscore", "_1", std::nullopt},
      {"trailing underscore", "1_", std::nullopt},
      {"double underscore", "1__0", std::nullopt},
      {"underscore after sign", "-_1", std::nullopt},
      {"underscore alone", "_", std::nullopt},
      {"underscore before white space", "1_ ", std::nullopt},
      {"underscore after white space", " _1", std::nullopt},
      {"separator U+001C before", "\x1c" "5", std::nullopt},
      {"separator U+001D after", "5\x1d", std::nullopt},
      {"separator U+001E before", "\x1e" "5", std::nullopt},
      {"separator U+001F after", "5\x1f", std::nullopt},
      {"zero width space is not white space", "\u200B" "5", std::nullopt},
      {"digit-like number of another category", "\u00B2", std::nullopt},
      {"roman numeral", "\u2163", std::nullopt},
      {"superscript inside", "1\u00B9", std::nullopt},
      {"NUL inside", std::string("1\0" "2", 3), std::nullopt},
      {"ill-formed UTF-8", "1\xff", std::nullopt},
      {"truncated UTF-8 digit", "1\xef\xbc", std::nullopt},
      {"huge with bad tail", std::string(100, '9') + "x", std::nullopt},
  };
  // Each white-space entry is checked twice: around "42" it must give 42, and between "4" and "2"
  // it must be refused.
  for (const char* ws : kWhiteSpace) {
    list.push_back({"white space at both ends", std::string(ws) + "42" + ws, 42});
    list.push_back({"white space inside", std::string("4") + ws + "2", std::nullopt});
  }
  return list;
}

class WholeNumberTest : public ::testing::TestWithParam<Case> {};

TEST_P(WholeNumberTest, ConvertsOrRefuses) {
  const Case& c = GetParam();
  // The label is streamed as well, so a failure names its row.
  EXPECT_EQ(parse_whole_number(c.text), c.expected) << c.label;
}

// cases() runs once while the suite is registered, before any test starts.
INSTANTIATE_TEST_SUITE_P(Table, WholeNumberTest, ::testing::ValuesIn(cases()));

}  // namespace
