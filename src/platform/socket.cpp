// The part of the socket layer that is the same on every system: the owning
// handle's moves, the bounded name lookup, and the listener's bookkeeping that
// lets close() run while another thread is inside accept().
#include "platform/socket.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include "platform/detached_thread.h"

namespace platform {
namespace {

std::mutex lookup_mutex;
Ipv4Lookup replaced_lookup;

Ipv4Lookup current_lookup() {
  std::lock_guard lock(lookup_mutex);
  if (replaced_lookup) return replaced_lookup;
  return system_lookup_ipv4;
}

// One lookup's answer, shared by the thread that runs it and the caller, who
// may have stopped waiting.
struct PendingLookup {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  Ipv4Address address{};
  std::exception_ptr failure;
};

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

void replace_ipv4_lookup(Ipv4Lookup lookup) {
  std::lock_guard lock(lookup_mutex);
  replaced_lookup = std::move(lookup);
}

// The resolver cannot be interrupted, so it runs on a thread of its own and the
// caller waits for it no longer than `timeout`.
Ipv4Address lookup_ipv4(const std::string& host, std::chrono::milliseconds timeout) {
  if (std::optional<Ipv4Address> literal = parse_ipv4(host)) return *literal;
  auto pending = std::make_shared<PendingLookup>();
  try {
    start_detached_thread([pending, host, lookup = current_lookup()] {
      Ipv4Address address{};
      std::exception_ptr failure;
      try {
        address = lookup(host);
      } catch (...) {
        failure = std::current_exception();
      }
      std::lock_guard lock(pending->mutex);
      pending->address = address;
      pending->failure = failure;
      pending->done = true;
      pending->finished.notify_all();
    });
  } catch (const std::system_error& e) {
    throw SocketError("cannot resolve " + host + ": " + e.what());
  }
  std::unique_lock lock(pending->mutex);
  if (!pending->finished.wait_for(lock, timeout, [&] { return pending->done; })) {
    throw SocketError("cannot resolve " + host + ": timed out");
  }
  if (pending->failure) std::rethrow_exception(pending->failure);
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
