// Requests while no controller library is loaded: the line on standard output,
// and the texts that marks as simulated keep silent.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/log.h"
#include "speech/nvda.h"

namespace {

// Each expected console line is this prefix, then the text exactly as given, then one line end;
// the tests compare the whole captured output against that.
const std::string kPrefix = "Simulated Speak (NVDA not loaded): ";

// Returns everything one request wrote to standard output. The default request is the
// fire-and-forget speak; passing speak_and_wait checks that the waiting request takes the same
// console path.
std::string console_output_of(const std::string& text, void (*request)(std::string_view) noexcept = nvda::speak) {
  testing::internal::CaptureStdout();
  request(text);
  return testing::internal::GetCapturedStdout();
}

// One console case: a named text and whether a request for it must write its line or stay silent.
struct ConsoleCase {
  std::string name;
  std::string text;
  bool written;  // the line is the prefix, the text as given, and a line end
};

// Makes googletest name a failing case by its name instead of printing the text's raw bytes.
void PrintTo(const ConsoleCase& c, std::ostream* out) { *out << c.name; }

class ConsolePathTest : public testing::TestWithParam<ConsoleCase> {};

// Stops at once if a library is loaded in this process, because every case below assumes the
// console path.
TEST_P(ConsolePathTest, WritesTheLineUnlessTheTextIsMarkedSimulated) {
  ASSERT_FALSE(nvda::loaded());
  const ConsoleCase& c = GetParam();
  // Both request kinds must give the same output for the same text.
  EXPECT_EQ(console_output_of(c.text), c.written ? kPrefix + c.text + "\n" : "");
  EXPECT_EQ(console_output_of(c.text, nvda::speak_and_wait), c.written ? kPrefix + c.text + "\n" : "");
}

// The cases pin down the silencing rule. A text stays silent when, after any leading white space
// (tab, line ends, the information separators, next line, no-break, Ogham, the general and
// ideographic spaces), it begins with "Simulated" in exactly that case, even glued to more letters
// and with nothing or white space after it. Zero-width space, byte order mark, NUL and a malformed
// lead byte are not skipped, so those texts are written. The NUL case passes a length so the
// embedded NUL is kept.
INSTANTIATE_TEST_SUITE_P(
    Texts, ConsolePathTest,
    testing::Values(
        ConsoleCase{"PlainText", "Bridge started for home", true},
        ConsoleCase{"Empty", "", true},
        ConsoleCase{"LeadingSpacesKept", "  two spaces first", true},
        ConsoleCase{"OnlyWhiteSpace", " \t\n", true},
        ConsoleCase{"NonAscii", "Profil \xC3\xBC" "ber \xF0\x9F\x98\x80", true},
        ConsoleCase{"Simulated", "Simulated text", false},
        ConsoleCase{"SimulatedAlone", "Simulated", false},
        ConsoleCase{"SimulatedGluedToMore", "Simulatedly", false},
        ConsoleCase{"TabAndSpacesThenSimulated", "\t  Simulated text", false},
        ConsoleCase{"LineEndsThenSimulated", "\r\n\v\fSimulated", false},
        ConsoleCase{"SeparatorsThenSimulated", "\x1C\x1D\x1E\x1FSimulated", false},
        ConsoleCase{"NextLineThenSimulated", "\xC2\x85Simulated", false},
        ConsoleCase{"NoBreakSpaceThenSimulated", "\xC2\xA0Simulated", false},
        ConsoleCase{"OghamSpaceThenSimulated", "\xE1\x9A\x80Simulated", false},
        ConsoleCase{"EnQuadAndHairSpaceThenSimulated", "\xE2\x80\x80\xE2\x80\x8ASimulated", false},
        ConsoleCase{"LineAndParagraphSeparatorsThenSimulated", "\xE2\x80\xA8\xE2\x80\xA9Simulated", false},
        ConsoleCase{"NarrowAndMathSpaceThenSimulated", "\xE2\x80\xAF\xE2\x81\x9FSimulated", false},
        ConsoleCase{"IdeographicSpaceThenSimulated", "\xE3\x80\x80Simulated", false},
        ConsoleCase{"TrailingWhiteSpaceAfterSimulated", "Simulated \n", false},
        ConsoleCase{"LowerCase", "simulated text", true},
        ConsoleCase{"UpperCase", "SIMULATED text", true},
        ConsoleCase{"SimulatedAfterFirstWord", "Not Simulated", true},
        ConsoleCase{"ZeroWidthSpaceIsNotWhiteSpace", "\xE2\x80\x8BSimulated", true},
        ConsoleCase{"ByteOrderMarkIsNotWhiteSpace", "\xEF\xBB\xBFSimulated", true},
        ConsoleCase{"NulIsNotWhiteSpace", std::string("\0Simulated", 10), true},
        ConsoleCase{"MalformedUtf8First", "\xC2Simulated", true},
        ConsoleCase{"CutSimulated", "Simulate", true}),
    [](const auto& info) { return info.param.name; });

// Neither a written nor a silenced console request may produce a log record on any logger.
TEST(ConsolePathLoggingTest, WritesNoRecords) {
  std::vector<std::string> records;
  logging::set_record_observer([&](const std::string& logger, logging::Level, const std::string& message) {
    records.push_back(logger + ": " + message);
  });
  console_output_of("a text");
  console_output_of("Simulated");
  // Removed before the check because the observer refers to this test's local vector.
  logging::set_record_observer(nullptr);
  EXPECT_TRUE(records.empty());
}

// 8 threads times 50 requests must give 400 whole lines.
TEST(ConsolePathThreadsTest, LinesOfConcurrentCallersStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) nvda::speak("thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  for (auto& thread : threads) thread.join();
  std::string output = testing::internal::GetCapturedStdout();

  int lines = 0;
  size_t start = 0;
  // Each line end closes one line, and the next line must begin with the prefix; a line split by
  // another thread's write would start mid-text and fail here.
  for (size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1, ++lines) {
    EXPECT_TRUE(output.compare(start, kPrefix.size(), kPrefix) == 0) << output.substr(start, end - start);
  }
  // When start reaches the end, the output ends in a line end and holds no partial last line.
  EXPECT_EQ(start, output.size());
  EXPECT_EQ(lines, kThreads * kEach);
}

}  // namespace
