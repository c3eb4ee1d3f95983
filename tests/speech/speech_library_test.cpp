// Speech start-up with the controller library present, absent or broken, and
// requests spoken through it on their own threads.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "platform/detached_thread.h"
#include "speech/speech_test_support.h"

namespace {

using namespace speech_test;
using fixture::Call;

const std::string kLoaded = "NVDA Controller DLL (with speak and cancel support) loaded successfully.";
// Written when the file loads but lacks one of the two functions, as with the speak-only fixture.
const std::string kFunctionsMissing =
    "nvdaControllerClient32.dll loaded but required functions ('speakText', 'cancelSpeech') were not found.";
// A system description of the load failure follows this text; the test trims it before comparing.
const std::string kLoadFailure = "An unexpected error occurred while loading nvdaControllerClient32.dll: ";
// The record when nothing is at the library's path and nothing is fetched.
const std::string kCannotProceed = "Cannot proceed without nvdaControllerClient32.dll.";
// Never contacted: with anything at the library's path nothing is fetched.
const std::string kUnusedAddress = "https://127.0.0.1:9/updator/nvdaControllerClient32.dll";
// Never checked against a file in these cases: with a file at the path nothing is fetched, and the
// missing cases pair it with no address.
const std::string kSomeDigest(64, 'a');

// What start-up finds at the library's path in the working folder.
enum class AtPath { full_library, speak_only_library, other_architecture_library, text_file, folder, nothing };

struct StartUpCase {
  std::string name;
  AtPath at_path;
  std::string url;
  std::string digest;
  // Only the last record may carry a description, and only when description_follows is set.
  std::vector<Record> records;  // the last one's text may be followed by a description
  bool description_follows;
  bool loaded;
  // Whether a library handle is kept; the speak-only library is held although speech is not
  // loaded.
  bool library_held;
};

void PrintTo(const StartUpCase& c, std::ostream* out) { *out << c.name; }

class StartUpStatesTest : public SpeechStartUpTest, public testing::WithParamInterface<StartUpCase> {};

TEST_P(StartUpStatesTest, EndsInItsStateWithItsRecords) {
  const StartUpCase& c = GetParam();
  switch (c.at_path) {
    case AtPath::full_library: place_fixture(FIXTURE_FULL); break;
    case AtPath::speak_only_library: place_fixture(FIXTURE_SPEAK_ONLY); break;
    // The x86 fixture exists only on builds that define FIXTURE_X86, and the case that reaches
    // this branch is compiled only there.
    case AtPath::other_architecture_library:
#ifdef FIXTURE_X86
      place_fixture(FIXTURE_X86);
#endif
      break;
    // A file with the library's name but plain text inside, so loading fails.
    case AtPath::text_file: std::ofstream(dll_path()) << "not a library\n"; break;
    // A folder with the library's name: the path exists, yet loading fails.
    case AtPath::folder: std::filesystem::create_directory(dll_path()); break;
    case AtPath::nothing: break;
  }
  // Empty strings leave the address or digest unset, as in the built-in settings.
  config::DLL_URL = c.url;
  config::DLL_SHA256 = c.digest;

  nvda::start_up();

  EXPECT_TRUE(nvda::DLL_PATH.is_absolute());
  // SetUp made the fresh test folder the working directory, so the library path is absolute and
  // lies inside it.
  EXPECT_EQ(nvda::DLL_PATH, std::filesystem::current_path() / "nvdaControllerClient32.dll");
  EXPECT_EQ(nvda::loaded(), c.loaded);
  EXPECT_EQ(nvda::NVDA_LOADED, c.loaded);
  // Checked on its own because a held library does not mean loaded speech.
  EXPECT_EQ(static_cast<bool>(nvda::nvda_lib), c.library_held);

  std::vector<Record> got = records();
  // When a description follows, the last message must be longer than the expected text and is then
  // cut to that text's length; for example kLoadFailure plus the system's reason becomes
  // kLoadFailure alone. With a different record count, nothing is cut and the comparison below
  // reports the mismatch as it is.
  if (c.description_follows && got.size() == c.records.size() && !got.empty()) {
    const std::string& last = got.back().message;
    EXPECT_GT(last.size(), c.records.back().message.size()) << "no description: " << last;
    got.back().message = last.substr(0, c.records.back().message.size());
  }
  EXPECT_EQ(got, c.records);
  // With nothing at the path and no full setting, start-up must not create any file.
  if (c.at_path == AtPath::nothing) {
    EXPECT_TRUE(std::filesystem::is_empty(folder_.path()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartUpStatesTest,
    testing::Values(
        StartUpCase{"LibraryWithBothFunctions", AtPath::full_library, kUnusedAddress, kSomeDigest,
                    {info_record(kLoaded)}, false, true, true},
        StartUpCase{"LibraryWithoutCancel", AtPath::speak_only_library, kUnusedAddress, kSomeDigest,
                    {error_record(kFunctionsMissing)}, false, false, true},
#ifdef FIXTURE_X86
        StartUpCase{"LibraryFor32BitX86", AtPath::other_architecture_library, kUnusedAddress, kSomeDigest,
                    {error_record(kLoadFailure)}, true, false, false},
#endif
        StartUpCase{"FileThatIsNotALibrary", AtPath::text_file, kUnusedAddress, kSomeDigest,
                    {error_record(kLoadFailure)}, true, false, false},
        StartUpCase{"FolderOfThatName", AtPath::folder, kUnusedAddress, kSomeDigest,
                    {error_record(kLoadFailure)}, true, false, false},
        StartUpCase{"MissingWithBuiltInSettings", AtPath::nothing, "", "",
                    {error_record(kCannotProceed)}, false, false, false},
        StartUpCase{"MissingWithOnlyAnAddress", AtPath::nothing, kUnusedAddress, "",
                    {error_record(kCannotProceed)}, false, false, false},
        StartUpCase{"MissingWithOnlyADigest", AtPath::nothing, "", kSomeDigest,
                    {error_record(kCannotProceed)}, false, false, false}),
    [](const auto& info) { return info.param.name; });

// The debug record each speak request writes, with the interrupt setting shown as True or False.
std::string debug_text(const std::string& text, bool interrupt) {
  return "NVDA Speak Request: '" + text + "' (Interrupt enabled: " + (interrupt ? "True" : "False") + ")";
}

class SpeakThroughLibraryTest : public SpeechStartUpTest {
 protected:
  // Copies the fixture to the library's path, runs start-up and drops its records, so tests see
  // only the records of their own requests.
  void start_with(const char* built_fixture) {
    place_fixture(built_fixture);
    nvda::start_up();
    clear_records();
  }
};

TEST_F(SpeakThroughLibraryTest, CancelsThenSpeaksOnAThreadOfItsOwn) {
  start_with(FIXTURE_FULL);
  ASSERT_TRUE(nvda::loaded());
  const std::vector<std::string> texts = {
      "Bridge started for home",
      "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80 back\\slash\nnext line",  // outside the BMP: a surrogate pair
      "",
      "Simulated text is spoken too",
      "\xC3(malformed"};
  // What the fixture hears for each text: the same UTF-8 once read_calls undoes the escaping, with
  // the malformed byte replaced by the Unicode replacement character.
  const std::vector<std::string> heard = {texts[0], texts[1], "", texts[3], "\xEF\xBF\xBD(malformed"};

  testing::internal::CaptureStdout();
  std::vector<Record> expected_records;
  // Each request waits for its own two calls before the next starts, so calls 2i and 2i+1 belong
  // to request i; for example the third text waits for 6 calls.
  for (size_t i = 0; i < texts.size(); ++i) {
    nvda::speak(texts[i]);
    expected_records.push_back(debug_record(debug_text(texts[i], true)));
    std::vector<Call> got = wait_for_calls(2 * (i + 1));
    ASSERT_EQ(got.size(), 2 * (i + 1));
    const Call& cancel = got[2 * i];
    const Call& speak = got[2 * i + 1];
    EXPECT_EQ(cancel.kind, "cancel");
    // The speak call comes from the same thread as the cancel that preceded it.
    EXPECT_EQ(speak, (Call{"speak", cancel.thread, heard[i]}));
    // The library is never called on the test's own thread, so the request ran on a thread of its
    // own.
    EXPECT_NE(speak.thread, fixture::current_thread_name());
  }
  // With the library loaded nothing reaches the console, and the text beginning with "Simulated"
  // is spoken rather than silenced.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Both calls return an error status, which goes unnoticed.
  EXPECT_EQ(records(), expected_records);
}

TEST_F(SpeakThroughLibraryTest, SettingOffSkipsTheCancel) {
  start_with(FIXTURE_FULL);
  // With interruption off, only a speak call is made and the debug record shows False.
  config::SPEECH_INTERRUPT_ENABLED = false;
  nvda::speak("no interruption");
  std::vector<Call> got = wait_for_calls(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, "speak");
  EXPECT_EQ(got[0].text, "no interruption");
  EXPECT_EQ(records(), std::vector<Record>{debug_record(debug_text("no interruption", false))});
}

TEST_F(SpeakThroughLibraryTest, AFailingCallIsRecordedAndTheNextRequestTriesAgain) {
  // The throwing fixture records each call, then throws.
  start_with(FIXTURE_THROWING);
  ASSERT_TRUE(nvda::loaded());
  testing::internal::CaptureStdout();

  // A failed cancel means no speak call.
  nvda::speak("first");
  // Each request writes a debug and an error record, so waiting for 2, 4 and 6 records keeps the
  // requests in order.
  wait_for_records(2);
  nvda::speak("second");
  wait_for_records(4);
  // With interruption off, the third request goes straight to the speak call, which throws as
  // well.
  config::SPEECH_INTERRUPT_ENABLED = false;
  nvda::speak("third");
  wait_for_records(6);

  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Two cancels that threw, with no speak after them, and then the third request's speak.
  std::vector<Call> got = wait_for_calls(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].kind, "cancel");
  EXPECT_EQ(got[1].kind, "cancel");
  EXPECT_EQ(got[2], (Call{"speak", got[2].thread, "third"}));
  EXPECT_EQ(records(), (std::vector<Record>{
                           debug_record(debug_text("first", true)),
                           error_record("Error during NVDA speak thread: fixture: cancel failed"),
                           debug_record(debug_text("second", true)),
                           error_record("Error during NVDA speak thread: fixture: cancel failed"),
                           debug_record(debug_text("third", false)),
                           error_record("Error during NVDA speak thread: fixture: speak failed"),
                       }));
}

// The system refuses the speech thread: the request is dropped with one error
// record and nothing reaches the caller or the library; the next request,
// once threads start again, is spoken as usual.
TEST_F(SpeakThroughLibraryTest, ARefusedSpeechThreadDropsOnlyThatRequest) {
  start_with(FIXTURE_FULL);
  testing::internal::CaptureStdout();
  // The hook answers true, so the system refuses to start any thread until it is removed.
  platform::set_thread_start_refusal([] { return true; });
  EXPECT_NO_THROW(nvda::speak("dropped"));
  // Removed so the next request, and later tests, can start threads again.
  platform::set_thread_start_refusal(nullptr);
  nvda::speak("spoken");

  // Only the second request reaches the library; the dropped one made no call.
  std::vector<Call> got = wait_for_calls(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, "cancel");
  EXPECT_EQ(got[1], (Call{"speak", got[0].thread, "spoken"}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  std::vector<Record> got_records = records();
  ASSERT_EQ(got_records.size(), 3u);
  EXPECT_EQ(got_records[0], debug_record(debug_text("dropped", true)));
  EXPECT_EQ(got_records[1].level, logging::Level::error);
  EXPECT_TRUE(got_records[1].message.starts_with("Error during NVDA speak thread: cannot start a thread"))
      << got_records[1].message;
  EXPECT_EQ(got_records[2], debug_record(debug_text("spoken", true)));
}

// The waiting request needs no thread: the library has both calls, made on
// the caller's thread, when it returns, also while the system refuses threads;
// a failing library is recorded and not passed on.
TEST_F(SpeakThroughLibraryTest, AWaitingRequestIsSpokenOnTheCallersThreadBeforeItReturns) {
  start_with(FIXTURE_FULL);
  testing::internal::CaptureStdout();
  platform::set_thread_start_refusal([] { return true; });
  // The waiting request runs on the caller's thread, so the refusal does not stop it.
  nvda::speak_and_wait("Vantrel cannot start: last words.");
  platform::set_thread_start_refusal(nullptr);
  const std::string me = fixture::current_thread_name();
  // Read at once without waiting: both calls must already be in the file when speak_and_wait
  // returns.
  EXPECT_EQ(calls(), (std::vector<Call>{{"cancel", me, ""}, {"speak", me, "Vantrel cannot start: last words."}}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(records(), std::vector<Record>{debug_record(debug_text("Vantrel cannot start: last words.", true))});
}

TEST_F(SpeakThroughLibraryTest, AFailingLibraryEndsAWaitingRequestWithARecord) {
  start_with(FIXTURE_THROWING);
  // The cancel throws, so no speak follows, and the exception becomes an error record after the
  // debug record instead of reaching the caller.
  EXPECT_NO_THROW(nvda::speak_and_wait("last words"));
  const std::vector<Call> got = calls();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, "cancel");
  const std::vector<Record> got_records = records();
  ASSERT_EQ(got_records.size(), 2u);
  EXPECT_EQ(got_records[1].level, logging::Level::error);
  EXPECT_TRUE(got_records[1].message.starts_with("Error during NVDA speak thread:")) << got_records[1].message;
}

TEST_F(SpeakThroughLibraryTest, WithAFunctionMissingRequestsGoToTheConsole) {
  // The speak-only fixture leaves a library held but speech not loaded, so requests take the
  // console path, silencing included.
  start_with(FIXTURE_SPEAK_ONLY);
  ASSERT_TRUE(nvda::nvda_lib);
  testing::internal::CaptureStdout();
  nvda::speak("Bridge stopped for home");
  nvda::speak("Simulated nothing");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Simulated Speak (NVDA not loaded): Bridge stopped for home\n");
  // Neither the console line nor the silenced text makes a library call or a record.
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(records().empty());
}

TEST_F(SpeakThroughLibraryTest, ManyRequestsFromManyThreadsEachCancelThenSpeak) {
  start_with(FIXTURE_FULL);
  // 8 callers times 25 texts gives 200 requests and 400 calls.
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) nvda::speak("caller " + std::to_string(t) + " text " + std::to_string(i));
    });
  }
  for (auto& caller : callers) caller.join();

  // The callers have returned, but their speech threads may still be running, so the test waits
  // for all 400 calls.
  std::vector<Call> got = wait_for_calls(2 * kThreads * kEach);
  ASSERT_EQ(got.size(), 2u * kThreads * kEach);
  std::map<std::string, int> spoken;
  std::map<std::string, std::string> last_kind_by_thread;
  for (const Call& call : got) {
    // A thread id seen for the first time starts at an empty string, so its first call must be a
    // cancel and then the kinds alternate.
    std::string& last = last_kind_by_thread[call.thread];
    // A speech thread's calls come in pairs; a later thread may reuse the id.
    EXPECT_EQ(call.kind, last == "cancel" ? "speak" : "cancel") << call.thread;
    last = call.kind;
    if (call.kind == "speak") ++spoken[call.text];
  }
  // 200 distinct texts, each spoken exactly once: none was lost or repeated.
  EXPECT_EQ(spoken.size(), static_cast<size_t>(kThreads * kEach));
  for (const auto& [text, count] : spoken) EXPECT_EQ(count, 1) << text;
  // One debug record per request and no error records, because the fixture's error status goes
  // unnoticed.
  EXPECT_EQ(records().size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
