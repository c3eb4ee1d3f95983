// Connection tools for the benchmark script:
//
//   vantrel_bench_conn free-ports N          N distinct free loopback ports
//   vantrel_bench_conn wait-listen PORT MS   exit 0 once 127.0.0.1:PORT listens
//   vantrel_bench_conn echo-server PORT      echoes every connection's bytes
//   vantrel_bench_conn rate PORT COUNT MS    connects, echoes one byte and closes,
//                                            one connection after another; prints
//                                            "connections_per_second count"
//   vantrel_bench_conn hold PORT COUNT BRIDGE_PID PROXY_PID
//                                            opens COUNT connections, each checked
//                                            with one echoed byte, keeps them idle
//                                            and prints the resident memory of the
//                                            bridge process (VmRSS) and of the
//                                            proxy's process tree (summed Pss), in
//                                            KiB, before and after:
//                                            "bridge_before bridge_after proxy_before proxy_after"
#include <signal.h>
#include <sys/epoll.h>

#include <iostream>
#include <map>

#include "bench_net.h"

namespace {

int free_ports(int count) {
  std::vector<bench::Fd> held;
  for (int i = 0; i < count; ++i) {
    bench::Fd fd = bench::listen_loopback(0, 1);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) bench::fail("getsockname");
    std::printf("%u\n", ntohs(addr.sin_port));
    held.push_back(std::move(fd));
  }
  return 0;
}

int echo_server(uint16_t port) {
  bench::Fd listener = bench::listen_loopback(port, 1024);
  bench::Fd poller(::epoll_create1(0));
  if (!poller) bench::fail("epoll_create1");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listener.get();
  if (::epoll_ctl(poller.get(), EPOLL_CTL_ADD, listener.get(), &ev) != 0) bench::fail("epoll_ctl");
  std::map<int, bench::Fd> peers;
  std::vector<char> buffer(65536);
  epoll_event ready[256];
  for (;;) {
    int n = ::epoll_wait(poller.get(), ready, 256, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      bench::fail("epoll_wait");
    }
    for (int i = 0; i < n; ++i) {
      int fd = ready[i].data.fd;
      if (fd == listener.get()) {
        bench::Fd peer(::accept(listener.get(), nullptr, nullptr));
        if (!peer) continue;
        bench::set_nodelay(peer.get());
        epoll_event add{};
        add.events = EPOLLIN;
        add.data.fd = peer.get();
        if (::epoll_ctl(poller.get(), EPOLL_CTL_ADD, peer.get(), &add) == 0) peers.emplace(peer.get(), std::move(peer));
        continue;
      }
      ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (got > 0 && bench::write_all(fd, buffer.data(), static_cast<size_t>(got))) continue;
      if (got < 0 && errno == EINTR) continue;
      ::epoll_ctl(poller.get(), EPOLL_CTL_DEL, fd, nullptr);
      peers.erase(fd);
    }
  }
}

// One byte there and back on an open connection.
void echo_once(int fd) {
  char byte = 'e';
  if (!bench::write_all(fd, &byte, 1) || !bench::read_exact(fd, &byte, 1) || byte != 'e')
    throw std::runtime_error("no echo");
}

int rate(uint16_t port, int count, int limit_ms) {
  int64_t start = bench::now_ns();
  int64_t limit = start + int64_t{limit_ms} * 1'000'000;
  int done = 0;
  while (done < count && bench::now_ns() < limit) {
    bench::Fd fd = bench::connect_loopback(port);
    echo_once(fd.get());
    ++done;
  }
  double seconds = static_cast<double>(bench::now_ns() - start) / 1e9;
  std::printf("%.0f %d\n", done / seconds, done);
  return 0;
}

int hold(uint16_t port, int count, int bridge_pid, int proxy_pid) {
  long bridge_before = bench::rss_kib(bridge_pid);
  long proxy_before = bench::tree_pss_kib(proxy_pid);
  std::vector<bench::Fd> open;
  open.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    open.push_back(bench::connect_loopback(port));
    echo_once(open.back().get());
  }
  bench::sleep_ms(500);
  long bridge_after = bench::rss_kib(bridge_pid);
  long proxy_after = bench::tree_pss_kib(proxy_pid);
  std::printf("%ld %ld %ld %ld\n", bridge_before, bridge_after, proxy_before, proxy_after);
  return 0;
}

int number(const char* text) { return static_cast<int>(std::strtol(text, nullptr, 10)); }

int run(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "free-ports" && argc == 3) return free_ports(number(argv[2]));
  if (mode == "wait-listen" && argc == 4)
    return bench::wait_listening(bench::parse_port(argv[2]), number(argv[3])) ? 0 : 1;
  if (mode == "echo-server" && argc == 3) return echo_server(bench::parse_port(argv[2]));
  if (mode == "rate" && argc == 5) return rate(bench::parse_port(argv[2]), number(argv[3]), number(argv[4]));
  if (mode == "hold" && argc == 6)
    return hold(bench::parse_port(argv[2]), number(argv[3]), number(argv[4]), number(argv[5]));
  throw std::runtime_error("usage: see the head of bench/conn.cpp");
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "vantrel_bench_conn: " << e.what() << "\n";
    return 1;
  }
}
