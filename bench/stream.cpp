// A game-server-like stream for the benchmark: the sender pushes one small
// stamped message every interval, the receiver reports how long each took to
// arrive. Segment coalescing anywhere on the path (Nagle's rule meeting a
// delayed acknowledgement) shows as delays far above the sending interval.
//
//   vantrel_bench_stream send PORT [--size B] [--count N] [--interval-us U]
//       listens on 127.0.0.1:PORT and serves one connection after another:
//       waits for one byte from the peer, then sends N messages and waits
//       for the peer to close.
//   vantrel_bench_stream recv PORT [--size B] [--count N] [--skip K] [--reply-every R]
//       connects, sends the start byte, reads N messages and prints
//       "p50_us p99_us max_us" of the one-way delays, the first K left out.
//       After every R-th message it sends a small message back, as a game
//       client sends its input (0: never). Traffic both ways is what makes a
//       receiver hold its acknowledgements back to carry them on its own data.
//
// Both ends stamp with CLOCK_MONOTONIC, so they must run on one machine.
#include <signal.h>

#include <algorithm>
#include <iostream>
#include <vector>

#include "bench_net.h"

namespace {

struct Options {
  uint16_t port = 0;
  size_t size = 32;
  int count = 2000;
  int interval_us = 1000;
  int skip = 50;
  int reply_every = 10;
};

Options parse(int argc, char** argv) {
  if (argc < 3) throw std::runtime_error("usage: vantrel_bench_stream send|recv PORT [options]");
  Options opt;
  opt.port = bench::parse_port(argv[2]);
  for (int i = 3; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    long value = std::strtol(argv[i + 1], nullptr, 10);
    if (key == "--size") opt.size = static_cast<size_t>(value);
    else if (key == "--count") opt.count = static_cast<int>(value);
    else if (key == "--interval-us") opt.interval_us = static_cast<int>(value);
    else if (key == "--skip") opt.skip = static_cast<int>(value);
    else if (key == "--reply-every") opt.reply_every = static_cast<int>(value);
    else throw std::runtime_error("unknown option " + key);
  }
  if (opt.size < 16 || opt.count <= opt.skip || opt.interval_us <= 0)
    throw std::runtime_error("size must be at least 16 and count above skip");
  return opt;
}

struct Stamp {
  uint64_t seq;
  int64_t sent_ns;
};

// Reads and drops whatever the peer has sent, without waiting.
void discard_pending(int fd) {
  char sink[512];
  while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
}

void serve_one(int fd, const Options& opt) {
  char start = 0;
  if (!bench::read_exact(fd, &start, 1)) return;
  std::vector<char> message(opt.size, 'x');
  timespec due{};
  ::clock_gettime(CLOCK_MONOTONIC, &due);
  for (int i = 0; i < opt.count; ++i) {
    due.tv_nsec += opt.interval_us * 1000L;
    while (due.tv_nsec >= 1'000'000'000L) {
      due.tv_nsec -= 1'000'000'000L;
      ++due.tv_sec;
    }
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
    }
    Stamp stamp{static_cast<uint64_t>(i), bench::now_ns()};
    std::memcpy(message.data(), &stamp, sizeof stamp);
    if (!bench::write_all(fd, message.data(), message.size())) return;
    discard_pending(fd);
  }
  // The receiver closes first, once it has every message: a relay ends both
  // sides of a connection when one side ends, and an early close here could
  // cut off the last messages.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char sink[512];
  while (::recv(fd, sink, sizeof sink, 0) > 0) {
  }
}

int send_loop(const Options& opt) {
  bench::Fd listener = bench::listen_loopback(opt.port, 16);
  for (;;) {
    bench::Fd peer(::accept(listener.get(), nullptr, nullptr));
    if (!peer) {
      if (errno == EINTR) continue;
      bench::fail("accept");
    }
    // The sender stands for a game server that flushes every update at once,
    // so any coalescing measured happens on the relaying hops.
    bench::set_nodelay(peer.get());
    serve_one(peer.get(), opt);
  }
}

double percentile(std::vector<double>& sorted, double p) {
  size_t index = static_cast<size_t>(p / 100.0 * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)];
}

int receive(const Options& opt) {
  bench::Fd fd = bench::connect_loopback(opt.port);
  char start = 's';
  if (!bench::write_all(fd.get(), &start, 1)) bench::fail("send start byte");
  std::vector<char> message(opt.size);
  const char input[8] = {'i', 'n', 'p', 'u', 't', 0, 0, 0};
  std::vector<double> delays_us;
  delays_us.reserve(static_cast<size_t>(opt.count));
  for (int i = 0; i < opt.count; ++i) {
    if (!bench::read_exact(fd.get(), message.data(), message.size()))
      throw std::runtime_error("stream ended after " + std::to_string(i) + " messages");
    int64_t arrived = bench::now_ns();
    Stamp stamp{};
    std::memcpy(&stamp, message.data(), sizeof stamp);
    if (stamp.seq != static_cast<uint64_t>(i)) throw std::runtime_error("message out of order");
    if (i >= opt.skip) delays_us.push_back(static_cast<double>(arrived - stamp.sent_ns) / 1000.0);
    bool reply = opt.reply_every > 0 && (i + 1) % opt.reply_every == 0 && i + 1 < opt.count;
    if (reply && !bench::write_all(fd.get(), input, sizeof input))
      throw std::runtime_error("reply failed");
  }
  std::sort(delays_us.begin(), delays_us.end());
  std::printf("%.1f %.1f %.1f\n", percentile(delays_us, 50), percentile(delays_us, 99), delays_us.back());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  try {
    Options opt = parse(argc, argv);
    std::string mode = argv[1];
    if (mode == "send") return send_loop(opt);
    if (mode == "recv") return receive(opt);
    throw std::runtime_error("unknown mode " + mode);
  } catch (const std::exception& e) {
    std::cerr << "vantrel_bench_stream: " << e.what() << "\n";
    return 1;
  }
}
