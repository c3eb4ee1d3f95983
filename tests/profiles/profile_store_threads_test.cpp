// Reads through record accesses from many threads while the window thread
// edits and saves the store: every read sees a profile before or after each
// single change, never a torn value, and the accesses stay usable throughout.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "profiles/profile_file.h"
#include "profiles/profile_store.h"
#include "store_test_support.h"

namespace {

class ProfileStoreThreadsTest : public store_test::InTempFolder {};

TEST_F(ProfileStoreThreadsTest, ReadsThroughAccessesWhileTheWindowThreadEdits) {
  ProfileStore store;
  ProfileFile file("multi_config.ini");
  file.load(store);
  const std::vector<std::string> keys = {"local_port", "remote_host", "remote_port", "p_host",
                                         "p_port",     "p_user",      "p_pass",      "ka_sec"};
  const auto fill = [&](const std::string& name, int round) {
    for (const std::string& key : keys) store.set(name, key, key + "-" + std::to_string(round));
  };
  store.add_section("Home");
  fill("Home", 0);
  const ProfileAccess conf = store["Home"];

  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0};
  std::atomic<long> good_reads{0};
  // A value read is always one that was set, for the key it was set for.
  const auto plausible = [](const std::string& key, const std::string& value) {
    return value.rfind(key + "-", 0) == 0 && value.size() > key.size() + 1;
  };
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      while (!done.load()) {
        const std::string& key = keys[static_cast<std::size_t>(t) % keys.size()];
        try {
          if (!plausible(key, conf[key])) ++bad_reads;
        } catch (const ProfileStoreError&) {
          // Missing for a moment, between the removal and the re-creation of an edit.
        }
        const std::string with_fallback = conf.get("ka_sec", "30");
        if (with_fallback != "30" && !plausible("ka_sec", with_fallback)) ++bad_reads;
        ++good_reads;
      }
    });
  }

  for (int round = 1; round <= 200; ++round) {
    if (round % 3 == 0) {
      store.remove_section("Home");  // an edit that renames away and back
      store.add_section("Home");
    }
    fill("Home", round);
    store.add_section("Other " + std::to_string(round));
    store.remove_section("Other " + std::to_string(round));
    (void)store.sections();
    (void)store.items("Home");
    if (round % 20 == 0) file.save(store);
  }
  while (good_reads.load() < 1000) std::this_thread::yield();
  done = true;
  for (std::thread& reader : readers) reader.join();

  EXPECT_EQ(bad_reads.load(), 0);
  EXPECT_EQ(conf["local_port"], "local_port-200");
  ProfileStore loaded;
  ProfileFile(file.path()).load(loaded);
  EXPECT_EQ(loaded.items("Home"), store.items("Home"));
}

}  // namespace
