// The bridge engine as the window sees it: one loopback listener per running
// profile, each accepted client relayed through the profile's SOCKS5 proxy.
// Only the window thread calls the public operations.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "profiles/profile_store.h"
#include "platform/socket.h"

class BridgeManager {
 public:
  BridgeManager();
  ~BridgeManager();
  BridgeManager(const BridgeManager&) = delete;
  BridgeManager& operator=(const BridgeManager&) = delete;

  // True while `name` is in the running set (exact, case-sensitive comparison).
  bool is_running(const std::string& name) const;
  // Marks `name` running and starts its listener thread; returns at once.
  // Does nothing when `name` is already running.
  void start(const std::string& name, ProfileAccess conf);
  // Takes `name` out of the running set, closes its listening socket and
  // announces the stop. Does nothing when `name` is not running.
  void stop(const std::string& name);

  // The running set, the listener map and their mutex. Shared with the
  // listener threads, so it outlives the manager while they run.
  struct State;

 private:
  // The listener thread of one start; `start_id` is the running-set value
  // that this start wrote.
  static void _run(std::shared_ptr<State> state, std::string name, ProfileAccess conf,
                   std::uint64_t start_id);
  // The set-up thread of one accepted client.
  static void _relay(platform::Socket client, ProfileAccess conf, std::string name);

  std::shared_ptr<State> state_;
};
