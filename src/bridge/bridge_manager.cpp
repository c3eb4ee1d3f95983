// Starting and stopping bridges: the running set, the listener map, and the
// listener thread of each start, which binds the profile's local port on the
// loopback address and hands every accepted client to a relay thread.
#include "bridge/bridge_manager.h"

#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "bridge/client_relay.h"
#include "common/whole_number.h"
#include "platform/detached_thread.h"
#include "speech/nvda.h"

namespace {

constexpr const char* listen_address = "127.0.0.1";
constexpr int listen_backlog = 5;
// How long a listener waits before it accepts again after a passing failure
// (out of descriptors or buffers): short enough that clients are served soon
// after the cause is gone, long enough that the wait costs no processor time.
constexpr std::chrono::milliseconds accept_retry_pause{100};

// Steps that may fail while a listener sets up; the socket is closed on the
// way out of any failure.
std::shared_ptr<platform::Listener> open_listener(const ProfileAccess& conf) {
  const auto port = parse_whole_number(conf["local_port"]);
  if (!port || *port < 0 || *port > 65535) throw std::out_of_range("local_port");
  platform::Socket sock = platform::tcp_socket_v4();
  platform::set_listener_options(sock);
  platform::bind_v4(sock, listen_address, static_cast<std::uint16_t>(*port));
  platform::listen_on(sock, listen_backlog);
  return std::make_shared<platform::Listener>(std::move(sock));
}

}  // namespace

// Each start writes a fresh number as its running-set value, so a listener
// recognises its own start and leaves the entry of a later start alone.
struct BridgeManager::State {
  std::mutex mutex;
  std::map<std::string, std::uint64_t> active_bridges;
  std::map<std::string, std::shared_ptr<platform::Listener>> sockets;
  std::uint64_t last_start_id = 0;

  // Call with `mutex` held.
  bool is_current(const std::string& name, std::uint64_t start_id) const {
    auto it = active_bridges.find(name);
    return it != active_bridges.end() && it->second == start_id;
  }
};

BridgeManager::BridgeManager() : state_(std::make_shared<State>()) {}

BridgeManager::~BridgeManager() = default;

bool BridgeManager::is_running(const std::string& name) const {
  std::lock_guard lock(state_->mutex);
  return state_->active_bridges.contains(name);
}

void BridgeManager::start(const std::string& name, ProfileAccess conf) {
  std::uint64_t start_id = 0;
  {
    std::lock_guard lock(state_->mutex);
    start_id = ++state_->last_start_id;
    if (!state_->active_bridges.try_emplace(name, start_id).second) return;
  }
  try {
    platform::start_detached_thread(&BridgeManager::_run, state_, name, std::move(conf), start_id);
  } catch (...) {
    // No listener: the start failed as a listener's own set-up failure does.
    {
      std::lock_guard lock(state_->mutex);
      if (state_->is_current(name, start_id)) state_->active_bridges.erase(name);
    }
    nvda::speak("Error starting " + name + ". Port might be in use.");
  }
}

void BridgeManager::stop(const std::string& name) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->active_bridges.erase(name) == 0) return;
  }
  std::shared_ptr<platform::Listener> listener;
  {
    std::lock_guard lock(state_->mutex);
    if (auto node = state_->sockets.extract(name)) listener = std::move(node.mapped());
  }
  // Wakes the listener's accept and closes the socket before returning.
  if (listener) listener->close();
  nvda::speak(name + " bridge stopped.");
}

void BridgeManager::_run(std::shared_ptr<State> state, std::string name, ProfileAccess conf,
                         std::uint64_t start_id) {
  std::shared_ptr<platform::Listener> listener;
  try {
    listener = open_listener(conf);
  } catch (...) {
    {
      std::lock_guard lock(state->mutex);
      if (state->is_current(name, start_id)) state->active_bridges.erase(name);
    }
    nvda::speak("Error starting " + name + ". Port might be in use.");
    return;
  }

  bool stored = false;
  {
    std::lock_guard lock(state->mutex);
    if (state->is_current(name, start_id)) {
      state->sockets.insert_or_assign(name, listener);
      stored = true;
    }
  }
  nvda::speak(name + " bridge started.");
  if (!stored) {
    listener->close();
    return;
  }

  // An accept that fails for a passing cause is tried again after a pause
  // that stop() cuts short. Any other failure ends the listener silently and
  // leaves its socket stored for stop().
  try {
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (!state->is_current(name, start_id)) return;
      }
      std::optional<platform::Socket> client;
      try {
        client = listener->accept();
      } catch (const platform::SocketError& failure) {
        if (!platform::accept_failure_is_passing(failure)) return;
        if (!listener->rest(accept_retry_pause)) return;
        continue;
      }
      if (!client) return;
      try {
        platform::start_detached_thread(&BridgeManager::_relay, std::move(*client), conf, name);
      } catch (...) {
        // The client, moved into the thread's arguments, is closed already;
        // the listener serves the next one.
        nvda::speak("Proxy link for " + name + " failed.");
      }
    }
  } catch (...) {
  }
}

void BridgeManager::_relay(platform::Socket client, ProfileAccess conf, std::string name) {
  relay_client(std::move(client), conf, name);
}
