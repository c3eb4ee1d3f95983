// The proxy name's lookup through a stand-in resolver: callers of a name share
// the lookups that run, a lookup stuck for good does not hold up callers past
// its bound and a stuck name holds few lookup threads, each caller gives up at
// its own bound, a failure reaches every waiting caller, other names are not
// held up, no answer is kept, a refused thread start leaves nothing behind,
// and a replaced lookup is never waited for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/detached_thread.h"
#include "lookup_outcome.h"
#include "platform/name_lookup.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr auto patience = 10s;
const std::string timed_out = "timed out";

// How the stand-in treats a call of a name.
enum class Stall {
  none,           // answers at once
  until_release,  // waits for release(), whatever its limit: a resolver stuck for good
  until_limit,    // waits until its limit passes (or release()), then ends as timed out
};

struct NameScript {
  Stall first = Stall::none;
  Stall later = Stall::none;
};

// A resolver that counts its calls by name and stalls them as scripted.
// Unless it stalled to its limit, a call of a name starting "silent" fails,
// any other answers 127.0.0.<tag>. Released and waited for on destruction, so
// no lookup thread is left blocked after the test.
class StandInResolver {
 public:
  StandInResolver(std::uint8_t tag, std::map<std::string, NameScript> scripts)
      : state_(std::make_shared<State>()), tag_(tag), scripts_(std::move(scripts)) {}
  ~StandInResolver() {
    release();
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, patience, [&] { return state_->waiting == 0; });
  }
  StandInResolver(const StandInResolver&) = delete;
  StandInResolver& operator=(const StandInResolver&) = delete;

  platform::Ipv4Lookup function() const {
    return [state = state_, tag = tag_, scripts = scripts_](const std::string& host,
                                                            std::chrono::milliseconds limit) -> platform::Ipv4Address {
      std::unique_lock lock(state->mutex);
      const int call = ++state->calls[host];
      const auto script = scripts.find(host);
      const Stall stall = script == scripts.end() ? Stall::none
                          : call == 1             ? script->second.first
                                                  : script->second.later;
      if (stall != Stall::none) {
        ++state->waiting;
        state->changed.notify_all();
        const auto released = [&] { return state->released; };
        bool answered = true;
        if (stall == Stall::until_release) {
          state->changed.wait(lock, released);
        } else {
          answered = state->changed.wait_for(lock, limit, released);
        }
        --state->waiting;
        state->changed.notify_all();
        if (!answered) throw platform::LookupTimedOut("cannot resolve " + host + ": no answer in time");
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
  // Calls stalled now: one per lookup thread that the resolver holds.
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
  std::map<std::string, NameScript> scripts_;
};

using lookup_test::look_up;
using lookup_test::Outcome;

class SharedLookup : public ::testing::Test {
 protected:
  explicit SharedLookup(std::map<std::string, NameScript> scripts = {
                            {"silent.example", {Stall::until_release, Stall::until_release}},
                            {"slow.example", {Stall::until_release, Stall::until_release}},
                            {"stuck.example", {Stall::until_release, Stall::none}},
                            {"late.example", {Stall::until_limit, Stall::none}}})
      : resolver(1, std::move(scripts)) {
    platform::replace_ipv4_lookup(resolver.function());
  }
  ~SharedLookup() override {
    platform::set_thread_start_refusal({});
    platform::replace_ipv4_lookup({});
  }

  StandInResolver resolver;
};

// The first lookup of the name never returns, as glibc's does when a name
// server takes its TCP query and never answers. A client after the first
// one's bound is served by a fresh lookup, while the first is still stuck.
TEST_F(SharedLookup, ClientAfterAStuckLookupsBoundIsServed) {
  EXPECT_THAT(look_up("stuck.example", 200ms).text, HasSubstr(timed_out));
  ASSERT_EQ(resolver.waiting(), 1);
  for (int client = 0; client < 3; ++client) EXPECT_EQ(look_up("stuck.example", 200ms).text, "127.0.0.1");
  EXPECT_EQ(resolver.waiting(), 1);
}

// 50 clients of one profile against a name that never answers, 40 in a row,
// then 10 at once: each gives up at its bound, fresh lookups are tried past
// the bound of the one before, and no more than max_lookups_per_name lookup
// threads are left held.
TEST_F(SharedLookup, StuckNameHoldsFewLookupThreads) {
  constexpr auto bound = 50ms;
  std::vector<Outcome> outcomes;
  for (int i = 0; i < 40; ++i) outcomes.push_back(look_up("slow.example", bound));
  std::vector<Outcome> together(10);
  std::vector<std::thread> callers;
  for (Outcome& outcome : together) callers.emplace_back([&outcome, bound] { outcome = look_up("slow.example", bound); });
  for (std::thread& caller : callers) caller.join();
  outcomes.insert(outcomes.end(), together.begin(), together.end());

  for (const Outcome& outcome : outcomes) {
    EXPECT_EQ(outcome.text, "cannot resolve slow.example: timed out");
    EXPECT_GE(outcome.took, bound);
    EXPECT_LT(outcome.took, patience);
  }
  const int held = resolver.waiting();
  EXPECT_GT(held, 1);
  EXPECT_LE(held, static_cast<int>(platform::max_lookups_per_name));
  EXPECT_EQ(resolver.calls("slow.example"), held);
}

// A thread start that is refused fails the caller and leaves nothing behind:
// once threads start again the name resolves at once, whether or not an
// older lookup of it was running. (All three calls have one bound, so that
// the next call joins an entry left behind, and not the older lookup.)
TEST_F(SharedLookup, RefusedThreadStartLeavesNoEntry) {
  constexpr auto bound = 300ms;
  for (const bool older_lookup_running : {false, true}) {
    SCOPED_TRACE(older_lookup_running ? "older lookup running" : "no lookup running");
    const std::string name = older_lookup_running ? "stuck.example" : "game.example";
    if (older_lookup_running) {
      EXPECT_THAT(look_up(name, bound).text, HasSubstr(timed_out));
    }

    platform::set_thread_start_refusal([] { return true; });
    EXPECT_THAT(look_up(name, bound).text, HasSubstr("cannot start a thread"));
    platform::set_thread_start_refusal({});
    EXPECT_EQ(look_up(name, bound).text, "127.0.0.1");
  }
}

// A caller with a long bound behind one with a short bound gets the answer:
// the lookup it joined ends at the short bound with none, and it goes round
// again with the time it has left. A caller with a short bound behind one
// with a long bound gives up at its own bound.
TEST_F(SharedLookup, EachCallerWaitsWithinItsOwnBound) {
  Outcome short_first;
  std::thread first([&] { short_first = look_up("late.example", 100ms); });
  ASSERT_TRUE(resolver.wait_until_waiting(1));
  const Outcome long_behind = look_up("late.example", 10s);
  first.join();
  EXPECT_EQ(short_first.text, "cannot resolve late.example: timed out");
  EXPECT_EQ(long_behind.text, "127.0.0.1");
  EXPECT_LT(long_behind.took, 5s);

  Outcome long_first;
  std::thread second([&] { long_first = look_up("slow.example", 30s); });
  ASSERT_TRUE(resolver.wait_until_waiting(1));
  const Outcome short_behind = look_up("slow.example", 100ms);
  EXPECT_EQ(short_behind.text, "cannot resolve slow.example: timed out");
  EXPECT_GE(short_behind.took, 100ms);
  EXPECT_LT(short_behind.took, 5s);
  resolver.release();
  second.join();
  EXPECT_EQ(long_first.text, "127.0.0.1");
}

// A caller waiting for a stalled name holds up no other name; when the
// stalled lookup fails at last, every caller waiting for it gets that failure
// at once.
TEST_F(SharedLookup, FailureReachesEveryWaitingCallerAndOtherNamesAnswer) {
  std::vector<Outcome> waiters(3);
  std::vector<std::thread> threads;
  for (Outcome& waiter : waiters) threads.emplace_back([&waiter] { waiter = look_up("silent.example", 60s); });
  ASSERT_TRUE(resolver.wait_until_waiting(1));
  EXPECT_EQ(look_up("silent.example", 50ms).text, "cannot resolve silent.example: timed out");

  EXPECT_EQ(look_up("game.example", 5s).text, "127.0.0.1");
  resolver.release();
  for (std::thread& thread : threads) thread.join();
  for (const Outcome& waiter : waiters) {
    EXPECT_EQ(waiter.text, "cannot resolve silent.example: no answer");
    EXPECT_LT(waiter.took, patience);
  }
}

// Callers that came while the lookup ran all get its answer; a caller after
// that starts a lookup of its own.
TEST_F(SharedLookup, AnswerReachesEveryWaitingCallerAndIsNotKept) {
  constexpr int callers_count = 8;
  std::vector<Outcome> answers(callers_count);
  std::vector<std::thread> callers;
  for (Outcome& answer : answers) callers.emplace_back([&answer] { answer = look_up("slow.example", 5s); });
  ASSERT_TRUE(resolver.wait_until_waiting(1));
  std::this_thread::sleep_for(50ms);  // lets the other callers come in
  resolver.release();
  for (std::thread& caller : callers) caller.join();
  for (const Outcome& answer : answers) EXPECT_EQ(answer.text, "127.0.0.1");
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
  StandInResolver earlier{1, {{"name.example", {Stall::until_release, Stall::until_release}}}};
  platform::replace_ipv4_lookup(earlier.function());
  EXPECT_THAT(look_up("name.example", 50ms).text, HasSubstr(timed_out));

  StandInResolver later{2, {}};
  platform::replace_ipv4_lookup(later.function());
  EXPECT_EQ(look_up("name.example", 5s).text, "127.0.0.2");
  earlier.release();
  ASSERT_TRUE(earlier.wait_until_waiting(0));
  EXPECT_EQ(look_up("name.example", 5s).text, "127.0.0.2");
  EXPECT_EQ(earlier.calls("name.example"), 1);
  EXPECT_EQ(later.calls("name.example"), 2);
}

}  // namespace
