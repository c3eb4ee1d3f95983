// Detached threads: each body runs once, off the caller's thread, with its
// arguments moved in, and what it holds is released when it is done, also when
// many callers start threads at once and threads end while others start; a
// start that the system refuses runs nothing and gives back what it was handed.
#include "platform/detached_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Counts finished bodies; waits (with a generous bound that only a hang hits)
// until a number of them have finished.
class Finished {
 public:
  void add(std::thread::id id) {
    std::lock_guard lock(mutex_);
    ids_.insert(id);
    ++count_;
    changed_.notify_all();
  }
  bool wait_for(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return count_ >= count; });
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  std::set<std::thread::id> ids() {
    std::lock_guard lock(mutex_);
    return ids_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::thread::id> ids_;
  int count_ = 0;
};

TEST(DetachedThread, RunsTheBodyOnAnotherThreadAndReleasesItsCaptures) {
  auto finished = std::make_shared<Finished>();
  auto capture = std::make_shared<int>(7);
  std::weak_ptr<int> watch = capture;
  std::atomic<int> seen{0};

  platform::start_detached_thread([finished, capture = std::move(capture), &seen] {
    seen = *capture;
    finished->add(std::this_thread::get_id());
  });

  ASSERT_TRUE(finished->wait_for(1));
  EXPECT_EQ(seen, 7);
  EXPECT_EQ(finished->ids().count(std::this_thread::get_id()), 0u);
  // The body's captures go once the thread is done with them.
  for (int i = 0; i < 6000 && !watch.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(watch.expired());
}

TEST(DetachedThread, MovesMoveOnlyArgumentsIntoTheThread) {
  auto finished = std::make_shared<Finished>();
  auto value = std::make_unique<int>(42);
  std::atomic<int> seen{0};

  platform::start_detached_thread(
      [finished, &seen](std::unique_ptr<int> mine, int extra) {
        seen = *mine + extra;
        finished->add(std::this_thread::get_id());
      },
      std::move(value), 1);

  ASSERT_TRUE(finished->wait_for(1));
  EXPECT_EQ(seen, 43);
}

TEST(DetachedThread, ManyCallersStartingAtOnceEachBodyRunsOnce) {
  constexpr int kCallers = 8;
  constexpr int kEach = 200;
  auto finished = std::make_shared<Finished>();
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([finished] {
      // Short bodies, so threads end while their callers are still starting others.
      for (int i = 0; i < kEach; ++i) platform::start_detached_thread([finished] { finished->add(std::this_thread::get_id()); });
    });
  }
  for (auto& caller : callers) caller.join();

  ASSERT_TRUE(finished->wait_for(kCallers * kEach)) << finished->count();
  EXPECT_EQ(finished->count(), kCallers * kEach);
}

// A refused start throws, runs nothing, and has let go of the body and its
// arguments by the time the caller catches (a relay's client socket rides in
// them); the start after the refusal is lifted runs as usual.
TEST(DetachedThread, ARefusedStartRunsNothingAndReleasesWhatItWasGiven) {
  auto finished = std::make_shared<Finished>();
  auto capture = std::make_shared<int>(1);
  auto argument = std::make_shared<int>(2);
  std::weak_ptr<int> watch = capture;
  std::weak_ptr<int> watch_argument = argument;
  std::atomic<int> ran{0};

  platform::set_thread_start_refusal([] { return true; });
  try {
    platform::start_detached_thread([capture = std::move(capture), &ran](std::shared_ptr<int>) { ++ran; },
                                    std::move(argument));
    ADD_FAILURE() << "the refused start did not throw";
  } catch (const std::system_error& refusal) {
    EXPECT_EQ(refusal.code(), std::errc::resource_unavailable_try_again);
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(watch_argument.expired());
  }
  platform::set_thread_start_refusal(nullptr);

  platform::start_detached_thread([finished] { finished->add(std::this_thread::get_id()); });
  ASSERT_TRUE(finished->wait_for(1));
  EXPECT_EQ(ran, 0);
}

}  // namespace
