// The part of the socket layer that is the same on every system: the owning
// handle's moves, the connect that looks the name up first, and the
// listener's bookkeeping that lets close() run while another thread is inside
// accept().
#include "platform/socket.h"

#include <algorithm>

#include "platform/name_lookup.h"

namespace platform {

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
