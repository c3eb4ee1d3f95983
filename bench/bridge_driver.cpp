// Headless bridge for the benchmark: fills a profile store in memory, starts
// one bridge per profile with the real BridgeManager, prints "ready" once every
// local port listens, and relays until standard input closes or a SIGINT or
// SIGTERM arrives. Announcements go to standard output (no speech library);
// a standard output whose reader has gone loses them and ends nothing.
//
//   vantrel_bench_bridge [--proxy-host H] [--remote-host H]
//                        NAME:LOCAL_PORT:PROXY_PORT:REMOTE_PORT ...
#include <poll.h>
#include <signal.h>

#include <iostream>
#include <string>
#include <vector>

#include "bench_net.h"
#include "bridge/bridge_manager.h"
#include "platform/std_streams.h"

namespace {

struct Bridge {
  std::string name;
  std::string local_port;
  std::string proxy_port;
  std::string remote_port;
};

Bridge parse_bridge(const std::string& text) {
  Bridge b;
  std::istringstream in(text);
  if (!std::getline(in, b.name, ':') || !std::getline(in, b.local_port, ':') ||
      !std::getline(in, b.proxy_port, ':') || !std::getline(in, b.remote_port) || b.name.empty())
    throw std::runtime_error("expected NAME:LOCAL_PORT:PROXY_PORT:REMOTE_PORT, got " + text);
  return b;
}

void add_profile(ProfileStore& store, const Bridge& b, const std::string& proxy_host, const std::string& remote_host) {
  store.add_section(b.name);
  store.set(b.name, "local_port", b.local_port);
  store.set(b.name, "remote_host", remote_host);
  store.set(b.name, "remote_port", b.remote_port);
  store.set(b.name, "p_host", proxy_host);
  store.set(b.name, "p_port", b.proxy_port);
  store.set(b.name, "p_user", "");
  store.set(b.name, "p_pass", "");
  store.set(b.name, "ka_sec", "30");
}

sigset_t termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Blocks until standard input reaches its end or a termination signal comes.
void wait_for_end() {
  const sigset_t stop_signals = termination_signals();
  for (;;) {
    timespec tick{0, 100'000'000};
    if (::sigtimedwait(&stop_signals, nullptr, &tick) > 0) return;
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (::poll(&in, 1, 0) > 0) {
      char byte;
      if (::read(STDIN_FILENO, &byte, 1) <= 0) return;
    }
  }
}

int run(int argc, char** argv) {
  std::string proxy_host = "127.0.0.1";
  std::string remote_host = "127.0.0.1";
  std::vector<Bridge> bridges;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--proxy-host" && i + 1 < argc) proxy_host = argv[++i];
    else if (arg == "--remote-host" && i + 1 < argc) remote_host = argv[++i];
    else bridges.push_back(parse_bridge(arg));
  }
  if (bridges.empty()) throw std::runtime_error("no bridge given");
  platform::ignore_broken_pipes();

  // Every thread, the relay's included, inherits this mask, so only
  // wait_for_end sees the termination signals.
  const sigset_t stop_signals = termination_signals();
  ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  ProfileStore store;
  BridgeManager manager;
  for (const Bridge& b : bridges) {
    add_profile(store, b, proxy_host, remote_host);
    manager.start(b.name, store[b.name]);
  }
  for (const Bridge& b : bridges) {
    if (!bench::wait_listening(bench::parse_port(b.local_port), 5000))
      throw std::runtime_error("bridge " + b.name + " does not listen");
  }
  std::cout << "ready" << std::endl;
  wait_for_end();
  for (const Bridge& b : bridges) manager.stop(b.name);
  std::cout.flush();
  // Relayed connections may still run on detached threads; leave without
  // tearing down what they use.
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "vantrel_bench_bridge: " << e.what() << std::endl;
    return 1;
  }
}
