// The profile file's reader: every rule of what a line is, and every failure
// with the file name and the line numbers it reports.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "profiles/profile_store.h"
#include "platform/codepage.h"
#include "store_test_support.h"

namespace {

using store_test::dump;

struct ReadCase {
  const char* label;
  std::string file;
  std::string expected;  // the store afterwards, as the writer forms it ("\n" for CR LF)
};

// gtest prints a failing parameter through this overload, so the case shows as its label instead
// of its raw file bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.label; }

class ReaderTest : public ::testing::TestWithParam<ReadCase> {};

// Reads the case's text under the file name "multi_config.ini" into an empty store, then compares
// the writer's output, with CR LF turned into "\n", with the expected text.
TEST_P(ReaderTest, ReadsTheFile) {
  const ReadCase& c = GetParam();
  ProfileStore store;
  store.read_text(c.file, "multi_config.ini");
  EXPECT_EQ(dump(store), c.expected);
}

// The expected dumps show the writer's form: DEFAULT first, each section closed by a blank line.
// In "deeper indentation", "  a = 1" is a key, "    b = 2" is indented deeper so it joins a's
// value, and "  c = 3", at a's depth, starts a new key.
INSTANTIATE_TEST_SUITE_P(
    Rules, ReaderTest,
    ::testing::Values(
        ReadCase{"empty file", "", ""},
        ReadCase{"blank lines and comments only", "\n  \n# note\n; note\n\t\n", ""},
        ReadCase{"plain profile", "[Home]\nlocal_port = 4000\nremote_host = 10.0.0.5\n",
                 "[Home]\nlocal_port = 4000\nremote_host = 10.0.0.5\n\n"},
        ReadCase{"colon delimiter, key case and spacing",
                 "[Home]\nLocal_Port: 4000\nRemote_Host   =   a b  \nP_USER=\nx :=: y\n",
                 "[Home]\nlocal_port = 4000\nremote_host = a b\np_user = \nx = =: y\n"
                 "\n"},
        ReadCase{"first delimiter of either kind splits",
                 "[H]\nurl = http://a:1/?q=2\nk:v=w\n", "[H]\nurl = http://a:1/?q=2\nk = v=w\n\n"},
        ReadCase{"comments anywhere, none at line end",
                 "# head\n[H]\n; before\na = 1 # not a comment\n  # indented comment\nb = x;y\n",
                 "[H]\na = 1 # not a comment\nb = x;y\n\n"},
        ReadCase{"continuation lines and a comment between them",
                 "[H]\nmotd = first\n   second\n# skipped\n\tthird\nnext = 1\n",
                 "[H]\nmotd = first\n\tsecond\n\tthird\nnext = 1\n\n"},
        ReadCase{"empty lines inside a value are kept, trailing ones dropped",
                 "[H]\nv = a\n\n   b\n\n\n[I]\nw = c\n\n\n",
                 "[H]\nv = a\n\t\n\tb\n\n[I]\nw = c\n\n"},
        ReadCase{"empty value continued", "[H]\nv =\n  x\n", "[H]\nv = \n\tx\n\n"},
        ReadCase{"deeper indentation than the key line continues it",
                 "[H]\n  a = 1\n    b = 2\n  c = 3\nd = 4\n",
                 "[H]\na = 1\n\tb = 2\nc = 3\nd = 4\n\n"},
        ReadCase{"indented line after a header is a key", "[H]\n    a = 1\n", "[H]\na = 1\n\n"},
        ReadCase{"indented header after a key is a continuation", "[H]\na = 1\n  [I]\n",
                 "[H]\na = 1\n\t[I]\n\n"},
        ReadCase{"header closes the open key", "[H]\na = 1\n[I]\n  b = 2\n",
                 "[H]\na = 1\n\n[I]\nb = 2\n\n"},
        ReadCase{"brackets inside names, text after the last bracket ignored",
                 "[a]b]\nk = 1\n[x] trailing\n[]]\n[[y]\n",
                 "[a]b]\nk = 1\n\n[x]\n\n[]]\n\n[[y]\n\n"},
        ReadCase{"names are case-sensitive and keep inner blanks",
                 "[x]\n[X]\n  [ x ]  \n", "[x]\n\n[X]\n\n[ x ]\n\n"},
        ReadCase{"DEFAULT section, repeated, written first",
                 "[A]\na = 1\n[DEFAULT]\nka_sec = 60\n[B]\n[DEFAULT]\np_port = 1080\n",
                 "[DEFAULT]\nka_sec = 60\np_port = 1080\n\n[A]\na = 1\n\n[B]\n\n"},
        ReadCase{"LF, CR and CR LF line ends, mixed", "[H]\r\na = 1\rb = 2\nc = 3\r\n\r\n",
                 "[H]\na = 1\nb = 2\nc = 3\n\n"},
        ReadCase{"no line end after the last line", "[H]\na = 1", "[H]\na = 1\n\n"},
        ReadCase{"code page characters",
                 "[Caf\xe9]\nv = \x80 \xe9\xff\n", "[Café]\nv = € éÿ\n\n"},
        ReadCase{"no-break space and separators are white space around text",
                 "[H]\n\xa0" "a = \xa0" "1\xa0\x1f\n", "[H]\na = 1\n\n"},
        ReadCase{"repeated key names in different sections", "[A]\nk = 1\n[B]\nk = 2\n",
                 "[A]\nk = 1\n\n[B]\nk = 2\n\n"}));

struct FailCase {
  const char* label;
  std::string file;
  std::set<int> lines;  // every line number the report must name, and no other
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.label; }

class ReaderFailureTest : public ::testing::TestWithParam<FailCase> {};

std::set<int> reported_lines(const std::string& message) {
  std::set<int> lines;
  // Only "line" followed by a space and digits matches.
  static const std::regex line_number("line ([0-9]+)");
  for (auto it = std::sregex_iterator(message.begin(), message.end(), line_number);
       it != std::sregex_iterator(); ++it) {
    lines.insert(std::stoi((*it)[1]));
  }
  return lines;
}

// The store already holds "Before", so the last check can show that a failed read adds nothing and
// removes nothing.
TEST_P(ReaderFailureTest, FailsNamingTheFileAndEveryLine) {
  const FailCase& c = GetParam();
  ProfileStore store;
  store.add_section("Before");
  try {
    // The check looks for the whole path, folder and space included.
    store.read_text(c.file, "some dir/multi_config.ini");
    // Reached only if read_text returned without throwing.
    FAIL() << "no failure";
  } catch (const ProfileFileError& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("some dir/multi_config.ini"), std::string::npos) << message;
    // Compares the whole set, so a missing or an extra line number both fail the case.
    EXPECT_EQ(reported_lines(message), c.lines) << message;
  }
  // A failed read leaves the store as it was.
  EXPECT_EQ(store.sections(), std::vector<std::string>{"Before"});
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ReaderFailureTest,
    ::testing::Values(
        FailCase{"key line first", "local_port = 4000\n[H]\n", {1}},
        FailCase{"key line after comments and blank lines", "# c\n\n; c\nk = v\n[H]\n", {4}},
        FailCase{"byte-order mark before the first header", "\xef\xbb\xbf[H]\nk = v\n", {1}},
        FailCase{"empty brackets before any header", "[]\n[H]\n", {1}},
        FailCase{"text before the header stops at once", "junk\n[H]\njunk\n", {1}},
        FailCase{"repeated section stops at once", "[H]\na = 1\n[I]\n[H]\nbad line\n", {4}},
        FailCase{"repeated key, compared in lower case", "[H]\nKey = 1\nkey: 2\nbad\n", {3}},
        FailCase{"repeated key across two DEFAULT headers", "[DEFAULT]\nk = 1\n[DEFAULT]\nk = 2\n", {4}},
        FailCase{"bad lines collected to the end",
                 "[H]\na = 1\nno delimiter\n\n= empty key\n[]\n  : also empty\nb = 2\n", {3, 5, 6, 7}},
        FailCase{"bad lines before a repeat are named with it", "[H]\nbad\nk = 1\nk = 2\n", {2, 4}},
        FailCase{"line numbers count CR, LF and CR LF alike", "[H]\r\n\rbad\na = 1\r\nworse\n", {3, 5}}));

// Whether a byte is undefined depends on the active code page, so the test searches for one
// instead of fixing it.
TEST(ReaderDecodeTest, AnUndefinedByteFailsNamingItsLine) {
  std::string undefined;
  // The loop condition ends the search at the first byte that ansi_to_utf8 rejects.
  for (int b = 0x80; b <= 0xFF && undefined.empty(); ++b) {
    const std::string byte(1, static_cast<char>(b));
    if (!platform::ansi_to_utf8(byte)) undefined = byte;
  }
  // Skips rather than passes when no byte from 0x80 to 0xFF is rejected, since there is nothing to
  // test.
  if (undefined.empty()) GTEST_SKIP() << "the active code page defines every byte";
  ProfileStore store;
  try {
    store.read_text("[H]\na = 1\nb = " + undefined + "\nc = 3\r\n\r" + undefined + "\n", "multi_config.ini");
    FAIL() << "no failure";
  } catch (const ProfileFileError& e) {
    EXPECT_EQ(reported_lines(e.what()), (std::set<int>{3, 6})) << e.what();
    // The report also names the active code page.
    EXPECT_NE(std::string(e.what()).find(platform::ansi_code_page_name()), std::string::npos);
  }
}

}  // namespace
