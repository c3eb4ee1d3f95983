// The bridge's socket layer: whole sends and exact end of stream, a send to a
// vanished peer, address parsing, the bounded connect, and the listener whose
// close can never let an accept reach another socket.
#include <gtest/gtest.h>

#include <array>
#include <iostream>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <numeric>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/socket.h"

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>

#include "platform/socket_create_win.h"
using native_socket_t = SOCKET;
constexpr int kConnectionRefused = WSAECONNREFUSED;
#else
#include <sys/socket.h>

#include <cerrno>
using native_socket_t = int;
constexpr int kConnectionRefused = ECONNREFUSED;
#endif

namespace {

using namespace std::chrono_literals;

platform::Socket listening_socket(int backlog = 5) {
  platform::Socket sock = platform::tcp_socket_v4();
  platform::set_listener_options(sock);
  platform::bind_v4(sock, "127.0.0.1", 0);
  platform::listen_on(sock, backlog);
  return sock;
}

platform::Socket connect_to(std::uint16_t port) {
  platform::Socket sock = platform::tcp_socket_v4();
  platform::connect_v4(sock, "127.0.0.1", port, 5s);
  return sock;
}

std::vector<std::byte> receive_all(platform::Socket& sock) {
  std::vector<std::byte> out;
  std::array<std::byte, 4096> buffer;
  while (std::size_t n = platform::receive_some(sock, buffer)) out.insert(out.end(), buffer.begin(), buffer.begin() + n);
  return out;
}

TEST(Sockets, WholeSendArrivesThenEndOfStream) {
  platform::Listener listener(listening_socket());
  platform::Socket client = connect_to(listener.port());
  std::optional<platform::Socket> server = listener.accept();
  ASSERT_TRUE(server);

  std::vector<std::byte> data(3 << 20);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::byte>(i * 7 + i / 251);
  std::thread sender([&] {
    platform::send_all(client, data);
    platform::shutdown_both(client);
  });
  EXPECT_EQ(receive_all(*server), data);
  sender.join();
}

TEST(Sockets, SendToAVanishedPeerFailsWithoutEndingTheProcess) {
  platform::Listener listener(listening_socket());
  platform::Socket client = connect_to(listener.port());
  listener.accept()->close();
  std::vector<std::byte> chunk(64 << 10);
  EXPECT_THROW(
      {
        for (int i = 0; i < 1000; ++i) platform::send_all(client, chunk);
      },
      platform::SocketError);
}

TEST(Sockets, ConnectFailures) {
  platform::Socket refused_target = listening_socket();
  const std::uint16_t port = platform::local_port(refused_target);
  refused_target.close();

  for (const char* host : {"127.0.0.1", "::1", "no-such-host.invalid"}) {
    platform::Socket sock = platform::tcp_socket_v4();
    EXPECT_THROW(platform::connect_v4(sock, host, port, 5s), platform::SocketError) << host;
  }
}

// A stopped proxy refuses at once; the connect must say so then, not wait out
// its bound.
TEST(Sockets, RefusedConnectFailsAtOnce) {
  platform::Socket refused_target = listening_socket();
  const std::uint16_t port = platform::local_port(refused_target);
  refused_target.close();

  const auto bound = 15s;
  platform::Socket sock = platform::tcp_socket_v4();
  const auto start = std::chrono::steady_clock::now();
  try {
    platform::connect_v4(sock, "127.0.0.1", port, bound);
    FAIL() << "connected to a closed port";
  } catch (const platform::SocketError& e) {
    EXPECT_EQ(e.code(), kConnectionRefused) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, bound / 2);
}

#ifdef __linux__
// A listener whose queue is full drops further handshakes, so the connect
// hangs until its bound.
TEST(Sockets, ConnectGivesUpAtItsBound) {
  platform::Socket full = listening_socket(0);
  std::vector<platform::Socket> queued;
  for (int i = 0; i < 4; ++i) {
    platform::Socket sock = platform::tcp_socket_v4();
    try {
      platform::connect_v4(sock, "127.0.0.1", platform::local_port(full), 300ms);
      queued.push_back(std::move(sock));
    } catch (const platform::SocketError& e) {
      EXPECT_STREQ(e.what(), "connect: timed out");
      return;
    }
  }
  FAIL() << "every connect went through";
}
#endif

#ifdef _WIN32
// The handle's I/O mode, from the system's file-mode query (FileModeInformation);
// the mode of a synchronous handle has one of the synchronous-I/O bits.
constexpr ULONG kSynchronousIoAlert = 0x10;
constexpr ULONG kSynchronousIoNonalert = 0x20;

struct IoStatus {
  void* status;
  ULONG_PTR information;
};
using QueryInformationFile = LONG(NTAPI*)(HANDLE, IoStatus*, void*, ULONG, int);

ULONG io_mode(platform::NativeSocket sock) {
  constexpr int kFileModeInformation = 16;
  static const auto query = reinterpret_cast<QueryInformationFile>(
      reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationFile")));
  if (query == nullptr) throw std::runtime_error("no NtQueryInformationFile");
  IoStatus status{};
  ULONG mode = ~0u;
  const LONG result = query(reinterpret_cast<HANDLE>(sock), &status, &mode, sizeof mode, kFileModeInformation);
  if (result != 0) throw std::runtime_error("NtQueryInformationFile failed: " + std::to_string(result));
  return mode;
}

bool is_overlapped(platform::NativeSocket sock) {
  return (io_mode(sock) & (kSynchronousIoAlert | kSynchronousIoNonalert)) == 0;
}

// The system serializes all calls on a synchronous handle, so a receive
// waiting on one thread would hold up a send or shutdown on another. Every
// socket the layer makes or accepts must be overlapped.
TEST(Sockets, EverySocketIsOverlapped) {
  // The layer's first socket starts Winsock for the raw one.
  platform::Socket created = platform::tcp_socket_v4();
  SOCKET synchronous = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
  ASSERT_NE(synchronous, INVALID_SOCKET);
  platform::Socket probe(static_cast<platform::NativeSocket>(synchronous));
  ASSERT_FALSE(is_overlapped(probe.native())) << "the mode query cannot tell a synchronous socket";

  EXPECT_TRUE(is_overlapped(created.native())) << "mode " << io_mode(created.native());
  platform::Listener listener(listening_socket());
  platform::Socket connected = connect_to(listener.port());
  EXPECT_TRUE(is_overlapped(connected.native())) << "mode " << io_mode(connected.native());
  std::optional<platform::Socket> accepted = listener.accept();
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(is_overlapped(accepted->native())) << "mode " << io_mode(accepted->native());
}

// Winsock as the oldest supported versions have it: WSA_FLAG_NO_HANDLE_INHERIT
// is refused with WSAEINVAL.
std::vector<DWORD> flags_asked;

SOCKET recording(int family, int type, int protocol, DWORD flags) {
  flags_asked.push_back(flags);
  return WSASocketW(family, type, protocol, nullptr, 0, flags);
}

SOCKET refusing_no_inherit(int family, int type, int protocol, DWORD flags) {
  if (flags & WSA_FLAG_NO_HANDLE_INHERIT) {
    flags_asked.push_back(flags);
    WSASetLastError(WSAEINVAL);
    return INVALID_SOCKET;
  }
  return recording(family, type, protocol, flags);
}

TEST(Sockets, NewSocketsAreNotInheritedOnEveryWindowsVersion) {
  struct Restore {
    ~Restore() { platform::set_socket_creator(nullptr); }
  } restore;
  for (bool refusing : {false, true}) {
    SCOPED_TRACE(refusing ? "flag refused" : "flag taken");
    flags_asked.clear();
    platform::set_socket_creator(refusing ? &refusing_no_inherit : &recording);
    platform::Socket sock = platform::tcp_socket_v4();
    const std::vector<DWORD> expected_flags =
        refusing ? std::vector<DWORD>{WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT, WSA_FLAG_OVERLAPPED}
                 : std::vector<DWORD>{WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT};
    EXPECT_EQ(flags_asked, expected_flags);
    DWORD handle_flags = 0;
    ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(sock.native()), &handle_flags));
    EXPECT_EQ(handle_flags & HANDLE_FLAG_INHERIT, 0u);
    EXPECT_TRUE(is_overlapped(sock.native())) << "mode " << io_mode(sock.native());

    platform::Listener listener(listening_socket());
    platform::connect_v4(sock, "127.0.0.1", listener.port(), 5s);
    EXPECT_TRUE(listener.accept());
  }
}
#endif

TEST(Sockets, AddressTexts) {
  EXPECT_EQ(platform::parse_ipv4("10.1.2.3"), (std::array<std::uint8_t, 4>{10, 1, 2, 3}));
  std::array<std::uint8_t, 16> loopback{};
  loopback[15] = 1;
  EXPECT_EQ(platform::parse_ipv6("::1"), loopback);
  for (const char* text : {"", "10.1.2", "10.1.2.3.4", "256.1.1.1", "host.example", " 10.1.2.3", "::1"}) {
    EXPECT_FALSE(platform::parse_ipv4(text)) << text;
  }
  for (const char* text : {"", "[::1]", "::1%lo", "10.1.2.3", "1::2::3"}) {
    EXPECT_FALSE(platform::parse_ipv6(text)) << text;
  }
}

TEST(Listener, CloseEndsAWaitingAcceptAndLaterOnes) {
  auto listener = std::make_shared<platform::Listener>(listening_socket());
  std::atomic<bool> returned{false};
  std::optional<platform::Socket> result;
  std::thread waiter([&] {
    result = listener->accept();
    returned = true;
  });
  std::this_thread::sleep_for(20ms);
  listener->close();
  waiter.join();
  EXPECT_TRUE(returned);
  EXPECT_FALSE(result);
  EXPECT_FALSE(listener->accept());
  listener->close();
}

// A profile stopped and started again binds its port at once, even though the
// connection it closed itself still lingers there.
TEST(Listener, ClosedPortTakesNoClientsAndBindsAgain) {
  platform::Listener listener(listening_socket());
  const std::uint16_t port = listener.port();
  platform::Socket client = connect_to(port);
  std::optional<platform::Socket> served = listener.accept();
  ASSERT_TRUE(served);
  served->close();
  ASSERT_TRUE(platform::wait_readable(client, 5s));
  client.close();
  listener.close();
  platform::Socket probe = platform::tcp_socket_v4();
  EXPECT_THROW(platform::connect_v4(probe, "127.0.0.1", port, 5s), platform::SocketError);

  platform::Socket again = platform::tcp_socket_v4();
  platform::set_listener_options(again);
  EXPECT_NO_THROW(platform::bind_v4(again, "127.0.0.1", port));
}

// A listening port belongs to its listener alone: a second profile, or another
// program, cannot bind it, whether it asks to share addresses or not.
TEST(Listener, NoOtherSocketCanBindAListeningPort) {
  platform::Socket listening = listening_socket();
#ifdef _WIN32
  // Windows keeps a socket bound without options to itself: a second bind to
  // its address fails, with SO_REUSEADDR too. SO_EXCLUSIVEADDRUSE would keep
  // the port from a new listener while a connection accepted by a closed one
  // runs on. Wine refuses the binds below by the host's rules rather than
  // Windows' defaults, so the options themselves are read back here.
  for (const auto& [name, option] : {std::pair{"SO_EXCLUSIVEADDRUSE", SO_EXCLUSIVEADDRUSE},
                                      std::pair{"SO_REUSEADDR", SO_REUSEADDR}}) {
    BOOL value = -1;
    int length = sizeof value;
    ASSERT_EQ(::getsockopt(static_cast<SOCKET>(listening.native()), SOL_SOCKET, option,
                           reinterpret_cast<char*>(&value), &length),
              0)
        << name;
    EXPECT_EQ(value, 0) << name;
  }
#endif
  platform::Listener listener(std::move(listening));
  struct Case {
    const char* label;
    void (*prepare)(platform::Socket&);
  };
  const Case cases[] = {
      {"another listener", [](platform::Socket& s) { platform::set_listener_options(s); }},
      {"SO_REUSEADDR",
       [](platform::Socket& s) {
         int one = 1;
         ASSERT_EQ(::setsockopt(static_cast<native_socket_t>(s.native()), SOL_SOCKET, SO_REUSEADDR,
                                reinterpret_cast<const char*>(&one), sizeof one),
                   0);
       }},
      {"no option", [](platform::Socket&) {}},
  };
  for (const Case& c : cases) {
    platform::Socket second = platform::tcp_socket_v4();
    c.prepare(second);
    EXPECT_THROW(
        {
          platform::bind_v4(second, "127.0.0.1", listener.port());
          platform::listen_on(second, 5);
        },
        platform::SocketError)
        << c.label;
  }
  platform::Socket client = connect_to(listener.port());
  EXPECT_TRUE(listener.accept()) << "the listener lost its port";
}

// A profile stopped and started again during a game session: the new listener
// binds the port at once although a connection the old one accepted still
// runs there, takes new clients, and the running connection carries bytes
// both ways.
TEST(Listener, PortBindsAgainWhileAnAcceptedConnectionRuns) {
  std::optional<platform::Listener> old_listener(std::in_place, listening_socket());
  const std::uint16_t port = old_listener->port();
  platform::Socket client = connect_to(port);
  std::optional<platform::Socket> served = old_listener->accept();
  ASSERT_TRUE(served);
  old_listener.reset();

  platform::Socket again = platform::tcp_socket_v4();
  platform::set_listener_options(again);
  ASSERT_NO_THROW(platform::bind_v4(again, "127.0.0.1", port));
  platform::listen_on(again, 5);
  platform::Listener new_listener(std::move(again));
  platform::Socket new_client = connect_to(port);
  EXPECT_TRUE(new_listener.accept()) << "the new listener took no client";

  const std::array<std::byte, 3> up{std::byte{1}, std::byte{2}, std::byte{3}};
  const std::array<std::byte, 2> down{std::byte{4}, std::byte{5}};
  platform::send_all(client, up);
  platform::send_all(*served, down);
  platform::shutdown_send(client);
  platform::shutdown_send(*served);
  EXPECT_EQ(receive_all(*served), std::vector<std::byte>(up.begin(), up.end()));
  EXPECT_EQ(receive_all(client), std::vector<std::byte>(down.begin(), down.end()));
}

// The listener's thread may be between its running test and its accept when
// the window closes the socket, and a new socket may get the released
// descriptor at once (POSIX hands out the lowest free number). That late
// accept must not reach the new socket.
TEST(Listener, AcceptAfterCloseNeverTouchesAReusedDescriptor) {
  platform::Socket old_socket = listening_socket();
  const platform::NativeSocket old_number = old_socket.native();
  platform::Listener old_listener(std::move(old_socket));
  old_listener.close();

  platform::Socket fresh = listening_socket();
  if (fresh.native() != old_number) std::cout << "note: the descriptor was not reused\n";
  platform::Socket client = connect_to(platform::local_port(fresh));
  EXPECT_FALSE(old_listener.accept());
  ASSERT_TRUE(platform::wait_readable(fresh, 5s));
  platform::Listener fresh_listener(std::move(fresh));
  EXPECT_TRUE(fresh_listener.accept()) << "the client was taken by the closed listener";
}

// The closing race: while one thread keeps accepting, another closes the
// listener and at once opens a new listening socket, which the system is free
// to give the released descriptor. The old accept must never take the new
// socket's client.
TEST(Listener, CloseNeverLetsAnAcceptReachAReusedDescriptor) {
  for (int round = 0; round < 200; ++round) {
    auto old_listener = std::make_shared<platform::Listener>(listening_socket());
    std::atomic<int> stolen{0};
    std::thread acceptor([old_listener, &stolen] {
      try {
        while (std::optional<platform::Socket> client = old_listener->accept()) ++stolen;
      } catch (const platform::SocketError&) {
      }
    });
    if (round % 2 == 0) std::this_thread::yield();
    old_listener->close();

    platform::Socket fresh = listening_socket();
    platform::Socket client = connect_to(platform::local_port(fresh));
    ASSERT_TRUE(platform::wait_readable(fresh, 5s)) << "round " << round;
    platform::Listener fresh_listener(std::move(fresh));
    EXPECT_TRUE(fresh_listener.accept()) << "round " << round;

    acceptor.join();
    EXPECT_EQ(stolen, 0) << "round " << round;
  }
}

// The pause a listener takes after a passing accept failure: it lasts its
// time when nothing happens, and a close from another thread, before or
// during it, ends it at once. The hour-long pause only ends through the close.
TEST(Listener, RestEndsAtOnceWhenClosed) {
  platform::Listener listener(listening_socket());
  EXPECT_TRUE(listener.rest(20ms));

  std::promise<bool> outcome;
  std::thread resting([&] { outcome.set_value(listener.rest(std::chrono::hours(1))); });
  std::this_thread::sleep_for(50ms);
  listener.close();
  std::future<bool> rested = outcome.get_future();
  ASSERT_EQ(rested.wait_for(30s), std::future_status::ready) << "the pause outlived the close";
  EXPECT_FALSE(rested.get());
  resting.join();
  EXPECT_FALSE(listener.rest(std::chrono::hours(1)));
}

}  // namespace
