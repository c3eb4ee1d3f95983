// The part of the name lookup that is the same on every system: the lookups
// that run, per name, and the callers that share them, each within its own
// bound.
#include "platform/name_lookup.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/detached_thread.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

enum class Outcome { running, answered, failed, expired };

// What a lookup came to. A failure is kept as its text, and each caller
// throws an exception of its own.
struct Settled {
  Outcome outcome = Outcome::running;
  Ipv4Address address{};
  std::string failure;
};

// One lookup's outcome, shared by the thread that runs it and every caller
// waiting for it, any of whom may have stopped waiting.
struct PendingLookup {
  std::mutex mutex;
  std::condition_variable finished;
  Settled settled;
};

struct RunningLookup {
  std::shared_ptr<PendingLookup> pending;
  Clock::time_point started;
};

// The current lookup function and the lookups of it that run now, per name,
// oldest first; a name without one has no entry. Never destroyed: a lookup
// thread may finish while the process exits.
struct Lookups {
  std::mutex mutex;
  Ipv4Lookup replaced;
  std::map<std::string, std::vector<RunningLookup>> running;
};

Lookups& lookups() {
  static Lookups* const all = new Lookups;
  return *all;
}

SocketError timed_out(const std::string& host) { return SocketError("cannot resolve " + host + ": timed out"); }

// What the lookup function made of `host`; anything it throws but a time-out
// is a failure.
Settled ask(const Ipv4Lookup& lookup, const std::string& host, std::chrono::milliseconds limit) {
  Settled result;
  try {
    result.address = lookup(host, limit);
    result.outcome = Outcome::answered;
  } catch (const LookupTimedOut&) {
    result.outcome = Outcome::expired;
  } catch (const SocketError& e) {
    result.outcome = Outcome::failed;
    result.failure = e.what();
  } catch (const std::exception& e) {
    result.outcome = Outcome::failed;
    result.failure = "cannot resolve " + host + ": " + e.what();
  } catch (...) {
    result.outcome = Outcome::failed;
    result.failure = "cannot resolve " + host;
  }
  return result;
}

// Takes `pending` out of the running lookups, if it is still there. Called
// with the lock held.
void forget(Lookups& all, const std::string& host, const std::shared_ptr<PendingLookup>& pending) noexcept {
  auto entry = all.running.find(host);
  if (entry == all.running.end()) return;
  std::vector<RunningLookup>& runs = entry->second;
  std::erase_if(runs, [&](const RunningLookup& run) { return run.pending == pending; });
  if (runs.empty()) all.running.erase(entry);
}

// Runs on the lookup's own thread. The entry goes before the outcome is
// given, so a caller that has it never finds this lookup again.
void run_lookup(const std::shared_ptr<PendingLookup>& pending, const std::string& host,
                const Ipv4Lookup& lookup, std::chrono::milliseconds limit) {
  Settled result = ask(lookup, host, limit);
  {
    Lookups& all = lookups();
    std::lock_guard lock(all.mutex);
    forget(all, host, pending);
  }
  std::lock_guard lock(pending->mutex);
  pending->settled = std::move(result);
  pending->finished.notify_all();
}

// Enters a fresh lookup of `host` and starts its thread. Whatever stops the
// start takes the entry out again, so that no later caller waits for a lookup
// that never runs. Called with the lock held.
std::shared_ptr<PendingLookup> start_lookup(Lookups& all, const std::string& host,
                                            std::chrono::milliseconds limit) {
  auto pending = std::make_shared<PendingLookup>();
  try {
    all.running[host].push_back({pending, Clock::now()});
    Ipv4Lookup lookup = all.replaced ? all.replaced : Ipv4Lookup(system_lookup_ipv4);
    start_detached_thread(run_lookup, pending, host, std::move(lookup), limit);
  } catch (const std::system_error& e) {
    forget(all, host, pending);
    throw SocketError("cannot resolve " + host + ": " + e.what());
  } catch (...) {
    forget(all, host, pending);
    throw;
  }
  return pending;
}

// The lookup a caller with `left` to wait is to wait for: the newest of its
// name while that one is younger than `left` or no other may start, else a
// fresh one.
std::shared_ptr<PendingLookup> join_or_start(const std::string& host, std::chrono::milliseconds left) {
  Lookups& all = lookups();
  std::lock_guard lock(all.mutex);
  auto entry = all.running.find(host);
  if (entry != all.running.end()) {
    const RunningLookup& newest = entry->second.back();
    if (Clock::now() - newest.started < left || entry->second.size() >= max_lookups_per_name) {
      return newest.pending;
    }
  }
  return start_lookup(all, host, left);
}

// The lookup's outcome, or Outcome::running when `deadline` came first.
Settled wait_for_outcome(PendingLookup& pending, Clock::time_point deadline) {
  std::unique_lock lock(pending.mutex);
  pending.finished.wait_until(lock, deadline, [&] { return pending.settled.outcome != Outcome::running; });
  return pending.settled;
}

std::chrono::milliseconds time_left(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

}  // namespace

// The lookups of the earlier function that still run are no longer shared:
// their callers keep waiting for them, new callers start the new function's.
void replace_ipv4_lookup(Ipv4Lookup lookup) {
  Lookups& all = lookups();
  std::lock_guard lock(all.mutex);
  all.replaced = std::move(lookup);
  all.running.clear();
}

// A lookup that ends at its limit was started by a caller with a shorter bound
// than this one, or by this caller itself, whose bound has then passed too.
Ipv4Address lookup_ipv4(const std::string& host, std::chrono::milliseconds timeout) {
  if (std::optional<Ipv4Address> literal = parse_ipv4(host)) return *literal;
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    const std::chrono::milliseconds left = time_left(deadline);
    if (left <= std::chrono::milliseconds(0)) throw timed_out(host);
    const std::shared_ptr<PendingLookup> pending = join_or_start(host, left);
    const Settled settled = wait_for_outcome(*pending, deadline);
    if (settled.outcome == Outcome::answered) return settled.address;
    if (settled.outcome == Outcome::failed) throw SocketError(settled.failure);
  }
}

}  // namespace platform
