// The proxy name's lookup through a stand-in resolver: a name whose lookup
// never answers holds one lookup however many callers ask, each caller still
// gives up at its own bound, other names are not held up, every caller that
// waited gets the answer and it is not kept after, and a replaced lookup is
// never waited for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr auto patience = 10s;

// A resolver that counts its calls by name. A held name's call waits until
// release(): then a name starting "silent" fails, any other answers
// 127.0.0.<tag>, as an unheld name does at once. Released and waited for on
// destruction, so no lookup thread is left blocked after the test.
class StandInResolver {
 public:
  StandInResolver(std::uint8_t tag, std::set<std::string> held)
      : state_(std::make_shared<State>()), tag_(tag), held_(std::move(held)) {}
  ~StandInResolver() {
    release();
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, patience, [&] { return state_->waiting == 0; });
  }
  StandInResolver(const StandInResolver&) = delete;
  StandInResolver& operator=(const StandInResolver&) = delete;

  platform::Ipv4Lookup function() const {
    return [state = state_, tag = tag_, held = held_](const std::string& host) -> platform::Ipv4Address {
      std::unique_lock lock(state->mutex);
      ++state->calls[host];
      if (held.contains(host)) {
        ++state->waiting;
        state->changed.notify_all();
        state->changed.wait(lock, [&] { return state->released; });
        --state->waiting;
        state->changed.notify_all();
      }
      if (host.starts_with("silent")) throw platform::SocketError("cannot resolve " + host + ": no answer");
      return {127, 0, 0, tag};
    };
  }

  void release() {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
  }
  int calls(const std::string& host) {
    std::lock_guard lock(state_->mutex);
    return state_->calls[host];
  }
  // Calls waiting for release(): one per lookup thread that the resolver holds.
  int waiting() {
    std::lock_guard lock(state_->mutex);
    return state_->waiting;
  }
  bool wait_until_waiting(int count) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, patience, [&] { return state_->waiting == count; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, int> calls;
    int waiting = 0;
    bool released = false;
  };
  std::shared_ptr<State> state_;
  std::uint8_t tag_;
  std::set<std::string> held_;
};

// The failure's text, or "answered".
std::string failure_of(const std::string& host, std::chrono::milliseconds bound) {
  try {
    platform::lookup_ipv4(host, bound);
    return "answered";
  } catch (const platform::SocketError& e) {
    return e.what();
  }
}

class SharedLookup : public ::testing::Test {
 protected:
  SharedLookup() { platform::replace_ipv4_lookup(resolver.function()); }
  ~SharedLookup() override { platform::replace_ipv4_lookup({}); }

  StandInResolver resolver{1, {"silent.example", "slow.example"}};
};

// Clients at once and clients one after another, all asking for a name whose
// lookup never answers: one lookup thread in all, and every caller gives up
// at its own bound.
TEST_F(SharedLookup, StalledNameHoldsOneLookupForEveryCaller) {
  constexpr int together = 20;
  constexpr int in_a_row = 10;
  std::vector<std::string> failures(together);
  std::vector<std::thread> callers;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < together; ++i) {
    callers.emplace_back([&failures, i] { failures[i] = failure_of("silent.example", 300ms); });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, patience);
  for (int i = 0; i < in_a_row; ++i) failures.push_back(failure_of("silent.example", 50ms));

  for (const std::string& failure : failures) EXPECT_EQ(failure, "cannot resolve silent.example: timed out");
  EXPECT_EQ(resolver.calls("silent.example"), 1);
  EXPECT_EQ(resolver.waiting(), 1);
}

// A caller waiting for a stalled name holds up no other name; when the stalled
// lookup fails at last, its waiting caller gets that failure.
TEST_F(SharedLookup, OtherNamesAnswerWhileANameStalls) {
  std::string waiter_failure;
  std::thread waiter([&] { waiter_failure = failure_of("silent.example", 60s); });
  ASSERT_TRUE(resolver.wait_until_waiting(1));
  EXPECT_EQ(failure_of("silent.example", 50ms), "cannot resolve silent.example: timed out");

  EXPECT_EQ(platform::lookup_ipv4("game.example", 5s), (platform::Ipv4Address{127, 0, 0, 1}));
  resolver.release();
  waiter.join();
  EXPECT_EQ(waiter_failure, "cannot resolve silent.example: no answer");
  EXPECT_EQ(resolver.calls("silent.example"), 1);
}

// Callers that came while the lookup ran all get its answer; a caller after
// that starts a lookup of its own.
TEST_F(SharedLookup, AnswerReachesEveryWaitingCallerAndIsNotKept) {
  constexpr int callers_count = 8;
  std::vector<platform::Ipv4Address> answers(callers_count);
  std::vector<std::thread> callers;
  for (int i = 0; i < callers_count; ++i) {
    callers.emplace_back([&answers, i] { answers[i] = platform::lookup_ipv4("slow.example", 5s); });
  }
  ASSERT_TRUE(resolver.wait_until_waiting(1));
  std::this_thread::sleep_for(50ms);  // lets the other callers come in
  resolver.release();
  for (std::thread& caller : callers) caller.join();
  for (const platform::Ipv4Address& answer : answers) EXPECT_EQ(answer, (platform::Ipv4Address{127, 0, 0, 1}));
  const int shared_calls = resolver.calls("slow.example");
  EXPECT_GE(shared_calls, 1);
  EXPECT_LE(shared_calls, callers_count);

  platform::lookup_ipv4("slow.example", 5s);
  EXPECT_EQ(resolver.calls("slow.example"), shared_calls + 1);
  platform::lookup_ipv4("game.example", 5s);
  platform::lookup_ipv4("game.example", 5s);
  EXPECT_EQ(resolver.calls("game.example"), 2);
}

// After the lookup is replaced, a name whose earlier lookup still runs is
// looked up afresh by the new one, and the earlier one's end changes nothing.
TEST_F(SharedLookup, ReplacedLookupIsNeverWaitedFor) {
  StandInResolver earlier{1, {"name.example"}};
  platform::replace_ipv4_lookup(earlier.function());
  EXPECT_THAT(failure_of("name.example", 50ms), HasSubstr("timed out"));

  StandInResolver later{2, {}};
  platform::replace_ipv4_lookup(later.function());
  EXPECT_EQ(platform::lookup_ipv4("name.example", 5s), (platform::Ipv4Address{127, 0, 0, 2}));
  earlier.release();
  ASSERT_TRUE(earlier.wait_until_waiting(0));
  EXPECT_EQ(platform::lookup_ipv4("name.example", 5s), (platform::Ipv4Address{127, 0, 0, 2}));
  EXPECT_EQ(earlier.calls("name.example"), 1);
  EXPECT_EQ(later.calls("name.example"), 2);
}

}  // namespace
