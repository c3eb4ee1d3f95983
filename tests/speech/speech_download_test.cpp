// Speech start-up fetching a missing library from a local HTTPS server: the
// file is kept and loaded only when it matches the digest, and a failed fetch
// leaves nothing behind.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/sha256.h"
#include "speech/speech_test_support.h"
#include "tls_test_server.h"

namespace {

using namespace speech_test;
using namespace std::chrono_literals;
using Behaviour = tls_test::Server::Behaviour;

// The library's path on the local server; SetUp builds the download URL from it, and the
// unreachable case reuses it on a server that no longer listens.
const std::string kLibraryPath = "/updator/nvdaControllerClient32.dll";
const std::string kLoaded = "NVDA Controller DLL (with speak and cancel support) loaded successfully.";

// Reads a whole file as bytes so the fetched copy can be compared byte for byte; a missing file
// reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Upper-cases ASCII letters; the cast to unsigned char keeps bytes above 127 valid for toupper.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Every test starts with the server answering kLibraryPath with the full fixture library and
// start-up set to fetch from it. The short timeouts keep failing cases from waiting long.
class DownloadTest : public SpeechStartUpTest {
 protected:
  void SetUp() override {
    SpeechStartUpTest::SetUp();
    // The local server's certificate comes from the test certificates, so the fetch is given their
    // CA file.
    nvda::fetch_options.extra_ca_file = tls_test::certificates().ca;
    nvda::fetch_options.connect_timeout = 5s;
    nvda::fetch_options.total_timeout = 20s;
    server_.route(kLibraryPath, tls_test::ok(library_));
    config::DLL_URL = server_.url(kLibraryPath);
  }
  void TearDown() override {
    // Default fetch options are restored so the CA file and timeouts do not carry into other
    // tests.
    nvda::fetch_options = platform::FetchOptions{};
    SpeechStartUpTest::TearDown();
  }

  // The first record of every fetch attempt, naming whatever URL the test left in the setting.
  Record attempting() const {
    return info_record("Attempting to download nvdaControllerClient32.dll from " + config::DLL_URL + "...");
  }

  tls_test::Server server_;
  // Both are read from the built fixture that the server sends, so a correct fetch must reproduce
  // them.
  const std::string library_ = read_file(FIXTURE_FULL);
  const std::string digest_ = platform::sha256_file_hex(FIXTURE_FULL);
};

class DownloadMatchingTest : public DownloadTest, public testing::WithParamInterface<bool> {};

TEST_P(DownloadMatchingTest, KeepsAndLoadsTheFileAndNeverFetchesItAgain) {
  // The parameter picks upper or lower case for the configured digest; both must be accepted.
  config::DLL_SHA256 = GetParam() ? upper(digest_) : digest_;
  nvda::start_up();

  EXPECT_EQ(records(), (std::vector<Record>{
                           attempting(),
                           info_record("nvdaControllerClient32.dll downloaded successfully to " + path_text(dll_path()) + "."),
                           info_record(kLoaded)}));
  EXPECT_TRUE(nvda::loaded());
  EXPECT_EQ(read_file(dll_path()), library_);
  // The library is the only entry in the working folder, so no temporary or partial file is left
  // beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_.path()), {}), 1);
  EXPECT_EQ(server_.requests(), 1);

  // The loaded library is the fetched file: it records beside itself.
  nvda::speak("fetched");
  // SetUp turns interruption on, so the request makes two calls, cancel then speak, and the last
  // one carries the text.
  EXPECT_EQ(wait_for_calls(2).back().text, "fetched");

  // A second start-up finds the file already there: it only loads it, writes the single loaded
  // record and sends no request.
  clear_records();
  nvda::start_up();
  EXPECT_EQ(records(), std::vector<Record>{info_record(kLoaded)});
  EXPECT_TRUE(nvda::loaded());
  EXPECT_EQ(server_.requests(), 1);
}

INSTANTIATE_TEST_SUITE_P(DigestCase, DownloadMatchingTest, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "UpperCaseDigest" : "LowerCaseDigest"; });

// One failing download: which digest to configure, how the server behaves, what it answers,
// whether anything listens, and a piece the failure record must contain.
struct FailedCase {
  std::string name;
  std::string digest;  // empty: the library's own
  Behaviour behaviour;
  std::string answer;  // empty: the library
  bool unreachable;
  std::string description;  // a piece of the failure's description
};

void PrintTo(const FailedCase& c, std::ostream* out) { *out << c.name; }

class DownloadFailureTest : public DownloadTest, public testing::WithParamInterface<FailedCase> {};

TEST_P(DownloadFailureTest, WritesFourRecordsAndLeavesNothingBehind) {
  const FailedCase& c = GetParam();
  // An empty digest in the case means the library's true digest, so the failure must come from the
  // server side.
  config::DLL_SHA256 = c.digest.empty() ? digest_ : c.digest;
  server_.set_behaviour(c.behaviour);
  if (!c.answer.empty()) server_.route(kLibraryPath, c.answer);
  // A silent server never answers, so the total timeout is cut to one second and the description
  // must say the fetch timed out.
  if (c.behaviour == Behaviour::silent) nvda::fetch_options.total_timeout = 1s;
  // The server made inside this block is gone once the block ends, so its address is left with
  // nothing listening.
  if (c.unreachable) {
    tls_test::Server gone;
    config::DLL_URL = gone.url(kLibraryPath);
  }

  nvda::start_up();

  std::vector<Record> got = records();
  // Asserted, not expected, because the checks below index all four records.
  ASSERT_EQ(got.size(), 4u) << testing::PrintToString(got);
  EXPECT_EQ(got[0], attempting());
  const std::string failed = "Failed to download nvdaControllerClient32.dll: ";
  EXPECT_EQ(got[1].level, logging::Level::error);
  EXPECT_TRUE(got[1].message.starts_with(failed)) << got[1].message;
  // Some text must follow the prefix; for cases with an empty description the find below always
  // matches, so this line is their only check of it.
  EXPECT_GT(got[1].message.size(), failed.size());
  EXPECT_NE(got[1].message.find(c.description), std::string::npos) << got[1].message;
  EXPECT_EQ(got[2], error_record("Cannot proceed without nvdaControllerClient32.dll."));
  EXPECT_EQ(got[3], error_record("nvdaControllerClient32.dll not found at " + path_text(dll_path()) +
                          " after download attempt."));
  EXPECT_FALSE(nvda::loaded());
  EXPECT_FALSE(nvda::nvda_lib);
  // A rejected or partly fetched file must be removed, leaving the working folder empty.
  EXPECT_TRUE(std::filesystem::is_empty(folder_.path()));
}

const std::string kOtherDigest = "0000000000000000000000000000000000000000000000000000000000000000";

// The three malformed digests, too short, not hexadecimal and with a leading blank, are all
// refused as not 64 hexadecimal digits, so no trimming is applied; the other cases fail on status,
// a closed connection, silence or no listener.
INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadFailureTest,
    testing::Values(
        FailedCase{"WrongDigest", kOtherDigest, Behaviour::answer, "", false, "digest"},
        FailedCase{"DigestTooShort", "abc123", Behaviour::answer, "", false, "64 hexadecimal"},
        FailedCase{"DigestNotHex", std::string(64, 'g'), Behaviour::answer, "", false, "64 hexadecimal"},
        FailedCase{"DigestWithBlanks", " " + std::string(64, 'a'), Behaviour::answer, "", false, "64 hexadecimal"},
        FailedCase{"ErrorStatus", "", Behaviour::answer, tls_test::status(404, "Not Found"), false, "404"},
        FailedCase{"ServerClosesEarly", "", Behaviour::close_early, "", false, ""},
        FailedCase{"SilentServer", "", Behaviour::silent, "", false, "timed out"},
        FailedCase{"NothingListening", "", Behaviour::answer, "", true, ""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
