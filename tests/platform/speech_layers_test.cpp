// The layers under the speech announcer that need no network: loading a
// library and finding its functions, the SHA-256 of a file, and the uniquely
// named file that receives a download.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <stdexcept>
#include <string>

#include "platform/dynamic_library.h"
#include "platform/https_fetch.h"
#include "platform/sha256.h"
#include "speech/test_folder.h"

#ifdef _WIN32
#include <windows.h>

#include <vector>

#include "platform/dynamic_library_win.h"
#include "platform/system_message_win.h"
#endif

namespace {

using speech_test::TestFolder;

// Binary mode keeps bytes such as "\r\n" and NUL unchanged on Windows, which the digest cases
// depend on.
void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

TEST(DynamicLibraryTest, FindsExportedFunctionsAndNothingElse) {
  // FIXTURE_FULL and FIXTURE_SPEAK_ONLY are paths defined for the build; the first exports both
  // functions looked up here, the second only the speaking one.
  platform::DynamicLibrary library = platform::DynamicLibrary::load(FIXTURE_FULL);
  ASSERT_TRUE(library);
  EXPECT_NE(library.symbol("nvdaController_speakText"), nullptr);
  EXPECT_NE(library.symbol("nvdaController_cancelSpeech"), nullptr);
  // A name the library doesn't export gives nullptr rather than throwing.
  EXPECT_EQ(library.symbol("nvdaController_testIfRunning"), nullptr);

  platform::DynamicLibrary speak_only = platform::DynamicLibrary::load(FIXTURE_SPEAK_ONLY);
  EXPECT_NE(speak_only.symbol("nvdaController_speakText"), nullptr);
  EXPECT_EQ(speak_only.symbol("nvdaController_cancelSpeech"), nullptr);
}

TEST(DynamicLibraryTest, MovingPassesOwnershipAndLeavesTheSourceEmpty) {
  platform::DynamicLibrary first = platform::DynamicLibrary::load(FIXTURE_FULL);
  // After the move the source converts to false and its lookups give nullptr, while the target
  // owns the loaded library.
  platform::DynamicLibrary second = std::move(first);
  EXPECT_FALSE(first);
  EXPECT_EQ(first.symbol("nvdaController_speakText"), nullptr);
  ASSERT_TRUE(second);
  EXPECT_NE(second.symbol("nvdaController_speakText"), nullptr);
  // Assigning an empty library releases the one held and leaves the target empty.
  second = platform::DynamicLibrary();
  EXPECT_FALSE(second);
}

TEST(DynamicLibraryTest, KeptLibraryOutlivesItsHandle) {
  using SpeakText = int (*)(const char16_t*);
  SpeakText speak_text = nullptr;
  TestFolder folder;
  std::filesystem::path copy = folder.path() / "nvdaControllerClient32.dll";
  std::filesystem::copy_file(FIXTURE_FULL, copy);
  {
    platform::DynamicLibrary library = platform::DynamicLibrary::load(copy);
    // keep_loaded lets the pointer taken below stay callable after the DynamicLibrary is destroyed
    // at the end of the block; the call after the block depends on it.
    library.keep_loaded();
    speak_text = reinterpret_cast<SpeakText>(library.symbol("nvdaController_speakText"));
  }
  ASSERT_NE(speak_text, nullptr);
  EXPECT_EQ(speak_text(u"still here"), 1717);
}

TEST(DynamicLibraryTest, FailuresCarryTheLoadersDescription) {
  TestFolder folder;
  const std::filesystem::path text_file = folder.path() / "not_a_library.dll";
  write_file(text_file, "this is not a library\n");
  const std::filesystem::path sub_folder = folder.path() / "folder.dll";
  std::filesystem::create_directory(sub_folder);
  // Three kinds of failure (a file that isn't a library, a folder, a missing path) must each throw
  // with a non-empty description.
  for (const auto& path : {text_file, sub_folder, folder.path() / "missing.dll"}) {
    SCOPED_TRACE(path.string());
    try {
      platform::DynamicLibrary::load(path);
      ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& failure) {
      EXPECT_STRNE(failure.what(), "");
    }
  }
}

#ifdef _WIN32
// A loader as on Windows 7 or Vista without update KB2533623, which refuses
// the LOAD_LIBRARY_SEARCH_* flags; it records each call.
struct LoaderCall {
  std::wstring path;
  DWORD flags;
};
// A global, so the plain function pointer handed to set_library_loader can record calls; SetUp
// clears it for each test.
std::vector<LoaderCall> loader_calls;

HMODULE load_without_search_flags(const wchar_t* path, DWORD flags) {
  loader_calls.push_back({path, flags});
  // A call asking for either search flag fails with ERROR_INVALID_PARAMETER; any other call goes
  // to the real LoadLibraryExW.
  if (flags & (LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return LoadLibraryExW(path, nullptr, flags);
}

class OlderLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loader_calls.clear();
    // Keeps the loader that was in place so TearDown can restore it and later tests load normally.
    previous_ = platform::set_library_loader(load_without_search_flags);
  }
  void TearDown() override { platform::set_library_loader(previous_); }

 private:
  platform::LibraryLoader previous_ = nullptr;
};

TEST_F(OlderLoaderTest, LoadsByFullPathWithTheAlteredSearchPath) {
  platform::DynamicLibrary library = platform::DynamicLibrary::load(FIXTURE_FULL);
  ASSERT_TRUE(library);
  EXPECT_NE(library.symbol("nvdaController_speakText"), nullptr);
  // Two calls are expected, the second being a retry with LOAD_WITH_ALTERED_SEARCH_PATH and an
  // absolute path to the same file.
  ASSERT_EQ(loader_calls.size(), 2u);
  EXPECT_EQ(loader_calls[1].flags, static_cast<DWORD>(LOAD_WITH_ALTERED_SEARCH_PATH));
  EXPECT_TRUE(std::filesystem::path(loader_calls[1].path).is_absolute());
  EXPECT_TRUE(std::filesystem::equivalent(loader_calls[1].path, FIXTURE_FULL));
}

TEST_F(OlderLoaderTest, AMissingLibraryStillFails) {
  TestFolder folder;
  try {
    platform::DynamicLibrary::load(folder.path() / "missing.dll");
    ADD_FAILURE() << "loaded";
  } catch (const std::runtime_error& failure) {
    // The text must come from the retry's own failure for the missing file, not from the refusal
    // of the search flags.
    EXPECT_NE(failure.what(), platform::system_message(ERROR_INVALID_PARAMETER));  // the second load's reason
  }
  ASSERT_EQ(loader_calls.size(), 2u);
  EXPECT_EQ(loader_calls[1].flags, static_cast<DWORD>(LOAD_WITH_ALTERED_SEARCH_PATH));
}
#endif

struct DigestCase {
  std::string name;
  std::string content;
  std::string digest;
};

void PrintTo(const DigestCase& c, std::ostream* out) { *out << c.name; }

class Sha256Test : public testing::TestWithParam<DigestCase> {};

// Each case writes its content to a file and compares the digest of the whole file as lowercase
// hex text.
TEST_P(Sha256Test, DigestOfTheWholeFileInLowerCaseHex) {
  TestFolder folder;
  write_file(folder.path() / "data", GetParam().content);
  EXPECT_EQ(platform::sha256_file_hex(folder.path() / "data"), GetParam().digest);
}

// Known SHA-256 digests, covering the empty file, a short text, bytes that text-mode I/O would
// alter, and content spanning many reads.
INSTANTIATE_TEST_SUITE_P(
    KnownDigests, Sha256Test,
    testing::Values(
        DigestCase{"Empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        DigestCase{"Abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        DigestCase{"BinaryBytes", std::string("\0\xff\r\n\x1a", 5),
                   "4c36b5963c66ad06ed4cedebd1e4d93e1fd59a0339d6ef81357494c20bfd4704"},
        // Larger than one read buffer.
        DigestCase{"MillionA", std::string(1000000, 'a'),
                   "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}),
    [](const auto& info) { return info.param.name; });

TEST(Sha256FileTest, MissingFileFails) {
  TestFolder folder;
  // A missing file throws instead of giving a digest.
  EXPECT_THROW(platform::sha256_file_hex(folder.path() / "missing"), std::runtime_error);
}

TEST(UniqueFileTest, EachCallCreatesANewEmptyFileWithThePrefix) {
  TestFolder folder;
  std::set<std::filesystem::path> made;
  for (int i = 0; i < 20; ++i) {
    // The prefix is followed by a dot and further text; the 20 calls must give 20 distinct paths,
    // each an existing empty file directly in the folder.
    std::filesystem::path file = platform::create_unique_file(folder.path(), "nvdaControllerClient32.dll");
    EXPECT_EQ(file.parent_path(), folder.path());
    EXPECT_TRUE(file.filename().string().starts_with("nvdaControllerClient32.dll."));
    EXPECT_NE(file.filename(), "nvdaControllerClient32.dll");
    EXPECT_TRUE(std::filesystem::is_regular_file(file));
    EXPECT_EQ(std::filesystem::file_size(file), 0u);
    made.insert(file);
  }
  EXPECT_EQ(made.size(), 20u);
}

TEST(UniqueFileTest, MissingFolderFails) {
  TestFolder folder;
  // A missing folder throws rather than being created.
  EXPECT_THROW(platform::create_unique_file(folder.path() / "missing", "x"), std::runtime_error);
}

}  // namespace
