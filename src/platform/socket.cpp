// The part of the socket layer that is the same on every system: the owning
// handle's moves, the bounded name lookup, and the listener's bookkeeping that
// lets close() run while another thread is inside accept().
#include "platform/socket.h"

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <system_error>
#include <utility>

#include "platform/detached_thread.h"

namespace platform {
namespace {

// One lookup's outcome, shared by the thread that runs it and every caller
// waiting for it, any of whom may have stopped waiting. A failure is kept as
// its text, and each caller throws an exception of its own.
struct PendingLookup {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  Ipv4Address address{};
  std::optional<std::string> failure;
};

// The current lookup function and the lookups of it that run now, one per
// name. Never destroyed: a lookup thread may finish while the process exits.
struct Lookups {
  std::mutex mutex;
  Ipv4Lookup replaced;
  std::map<std::string, std::shared_ptr<PendingLookup>> running;
};

Lookups& lookups() {
  static Lookups* const all = new Lookups;
  return *all;
}

// Runs on the lookup's own thread. The entry goes before the answer is given,
// so a caller that has the answer starts a fresh lookup next time.
void run_lookup(const std::shared_ptr<PendingLookup>& pending, const std::string& host,
                const Ipv4Lookup& lookup) {
  Ipv4Address address{};
  std::optional<std::string> failure;
  try {
    address = lookup(host);
  } catch (const SocketError& e) {
    failure = e.what();
  } catch (const std::exception& e) {
    failure = "cannot resolve " + host + ": " + e.what();
  } catch (...) {
    failure = "cannot resolve " + host;
  }
  {
    Lookups& all = lookups();
    std::lock_guard lock(all.mutex);
    auto entry = all.running.find(host);
    if (entry != all.running.end() && entry->second == pending) all.running.erase(entry);
  }
  std::lock_guard lock(pending->mutex);
  pending->address = address;
  pending->failure = std::move(failure);
  pending->done = true;
  pending->finished.notify_all();
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.release();
  }
  return *this;
}

NativeSocket Socket::release() noexcept {
  NativeSocket h = handle_;
  handle_ = invalid_socket;
  return h;
}

// The lookups of the earlier function that still run are no longer shared:
// their callers keep waiting for them, new callers start the new function's.
void replace_ipv4_lookup(Ipv4Lookup lookup) {
  Lookups& all = lookups();
  std::lock_guard lock(all.mutex);
  all.replaced = std::move(lookup);
  all.running.clear();
}

// The resolver cannot be interrupted, so it runs on a thread of its own and the
// caller waits for it no longer than `timeout`. A name's lookup that runs
// already is waited for instead of started again: a resolver that never
// answers then holds one thread per name, however many clients ask.
Ipv4Address lookup_ipv4(const std::string& host, std::chrono::milliseconds timeout) {
  if (std::optional<Ipv4Address> literal = parse_ipv4(host)) return *literal;
  std::shared_ptr<PendingLookup> pending = std::make_shared<PendingLookup>();
  {
    Lookups& all = lookups();
    std::lock_guard lock(all.mutex);
    auto [entry, fresh] = all.running.try_emplace(host, pending);
    if (fresh) {
      // Whatever stops the lookup's start takes its entry out again, so that
      // no later caller waits for a lookup that never runs.
      try {
        Ipv4Lookup lookup = all.replaced ? all.replaced : Ipv4Lookup(system_lookup_ipv4);
        start_detached_thread(run_lookup, pending, host, std::move(lookup));
      } catch (const std::system_error& e) {
        all.running.erase(entry);
        throw SocketError("cannot resolve " + host + ": " + e.what());
      } catch (...) {
        all.running.erase(entry);
        throw;
      }
    }
    pending = entry->second;
  }
  std::unique_lock lock(pending->mutex);
  if (!pending->finished.wait_for(lock, timeout, [&] { return pending->done; })) {
    throw SocketError("cannot resolve " + host + ": timed out");
  }
  if (pending->failure) throw SocketError(*pending->failure);
  return pending->address;
}

// The lookup and the connection share one bound: the time the lookup took is
// taken off the time left for the connection.
void connect_v4(Socket& sock, const std::string& host, std::uint16_t port,
                std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const Ipv4Address address = lookup_ipv4(host, timeout);
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  detail::connect_to_v4(sock, address, port, std::max(left, std::chrono::milliseconds(0)));
}

std::optional<Socket> Listener::accept() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return std::nullopt;
    ++accepting_;
  }
  struct Leave {
    Listener& l;
    ~Leave() {
      std::lock_guard lock(l.mutex_);
      --l.accepting_;
      l.idle_.notify_all();
    }
  } leave{*this};

  std::optional<Socket> client = next_client();
  std::lock_guard lock(mutex_);
  if (closed_) return std::nullopt;  // came in while the listener closed
  return client;
}

bool Listener::rest(std::chrono::milliseconds pause) {
  std::unique_lock lock(mutex_);
  return !closing_.wait_for(lock, pause, [this] { return closed_; });
}

void Listener::close() noexcept {
  std::unique_lock lock(mutex_);
  if (closed_) return;
  closed_ = true;
  closing_.notify_all();
  raise_wake();
  shutdown_both(socket_);
  idle_.wait(lock, [this] { return accepting_ == 0; });
  socket_.close();
}

}  // namespace platform
