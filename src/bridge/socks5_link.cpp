// The SOCKS5 exchange (RFC 1928, with RFC 1929 user name and password) on the
// relay's socket towards the proxy. Every reply is read to its exact length,
// so whatever the proxy sends after the CONNECT reply stays in the socket for
// the copy thread.
#include "bridge/socks5_link.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "platform/idna.h"

namespace socks5 {
namespace {

constexpr std::uint8_t version = 0x05;
constexpr std::uint8_t auth_version = 0x01;
constexpr std::uint8_t method_none = 0x00;
constexpr std::uint8_t method_password = 0x02;
constexpr std::uint8_t command_connect = 0x01;
constexpr std::uint8_t atyp_ipv4 = 0x01;
constexpr std::uint8_t atyp_name = 0x03;
constexpr std::uint8_t atyp_ipv6 = 0x04;
// Used in open_link when the profile's proxy port is 0.
constexpr std::int64_t default_proxy_port = 1080;
// The longest label a host name may carry; 255 is also the most the one-byte name length in the
// CONNECT request can hold.
constexpr std::size_t max_label = 63;
constexpr std::size_t max_name = 255;

bool all_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Splits at the label separators of IDNA 2003: the full stop, and for a name
// that is not all ASCII also U+3002, U+FF0E and U+FF61.
std::vector<std::string> split_labels(const std::string& name, bool ascii) {
  static constexpr std::array<std::string_view, 3> wide_dots = {"\xE3\x80\x82", "\xEF\xBC\x8E",
                                                                "\xEF\xBD\xA1"};
  // Starts with one empty label, so "a.b." yields "a", "b" and a trailing empty label, and an
  // empty name yields one empty label.
  std::vector<std::string> labels(1);
  for (std::size_t i = 0; i < name.size();) {
    std::size_t dot_length = name[i] == '.' ? 1 : 0;
    if (!ascii) {
      for (std::string_view dot : wide_dots) {
        // A wide dot is matched bytewise at each position; other multibyte characters pass into
        // the label one byte at a time.
        if (std::string_view(name).substr(i, dot.size()) == dot) dot_length = dot.size();
      }
    }
    if (dot_length != 0) {
      labels.emplace_back();
      i += dot_length;
    } else {
      labels.back().push_back(name[i++]);
    }
  }
  return labels;
}

// High byte first, as the protocol needs; 443 gives 0x01, 0xBB. connect_request checks the range
// beforehand, since only 16 bits are kept.
void append_port(Bytes& out, std::int64_t port) {
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xFF));
}

// Exact reads and whole sends, each bounded by the exchange's deadline.
class Exchange {
 public:
  // The deadline is fixed here, so one timeout covers every send and read of the exchange
  // together, not each call.
  Exchange(platform::Socket& sock, std::chrono::milliseconds timeout)
      : sock_(sock), deadline_(std::chrono::steady_clock::now() + timeout) {}

  void send(const Bytes& message) {
    if (!platform::wait_writable(sock_, left())) throw LinkError("proxy exchange timed out");
    platform::send_all(sock_, std::as_bytes(std::span(message)));
  }

  // Partial receives accumulate until exactly `count` bytes are in; a receive of zero bytes means
  // the proxy closed.
  Bytes read(std::size_t count) {
    Bytes out(count);
    std::size_t got = 0;
    while (got < count) {
      if (!platform::wait_readable(sock_, left())) throw LinkError("proxy exchange timed out");
      auto into = std::as_writable_bytes(std::span(out).subspan(got));
      std::size_t n = platform::receive_some(sock_, into);
      if (n == 0) throw LinkError("proxy closed the connection during the exchange");
      got += n;
    }
    return out;
  }

 private:
  std::chrono::milliseconds left() const {
    auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    // Clamped so a passed deadline becomes a zero wait, never a negative one.
    return std::max(rest, std::chrono::milliseconds(0));
  }

  platform::Socket& sock_;
  std::chrono::steady_clock::time_point deadline_;
};

void authenticate(Exchange& exchange, const LinkSettings& settings) {
  exchange.send(auth_request(settings.user, settings.password));
  Bytes reply = exchange.read(2);
  if (reply[0] != auth_version) throw LinkError("wrong authentication reply version");
  if (reply[1] != 0x00) throw LinkError("proxy rejected the authentication");
}

void negotiate_method(Exchange& exchange, const LinkSettings& settings) {
  // Password authentication is offered only when both user and password are non-empty; otherwise a
  // proxy that insists on it fails with "proxy chose no offered method".
  const bool offer_password = !settings.user.empty() && !settings.password.empty();
  exchange.send(method_selection(offer_password));
  Bytes choice = exchange.read(2);
  if (choice[0] != version) throw LinkError("wrong method choice version");
  if (choice[1] == method_none) return;
  // A proxy choosing password authentication when it was not offered is refused, as is any other
  // method.
  if (choice[1] == method_password && offer_password) {
    authenticate(exchange, settings);
    return;
  }
  throw LinkError("proxy chose no offered method");
}

void read_connect_reply(Exchange& exchange) {
  // Version, reply code and the reserved byte, which is read but not checked.
  Bytes head = exchange.read(3);
  if (head[0] != version) throw LinkError("wrong CONNECT reply version");
  if (head[1] != 0x00) throw LinkError("proxy refused the CONNECT, code " + std::to_string(head[1]));
  // The bound address and port are read only to consume them: 10 bytes in all for an IPv4 reply (3
  // + 1 + 4 + 2), and for a name a length byte followed by that many bytes.
  const std::uint8_t atyp = exchange.read(1)[0];
  switch (atyp) {
    case atyp_ipv4: exchange.read(4); break;
    case atyp_ipv6: exchange.read(16); break;
    case atyp_name: exchange.read(exchange.read(1)[0]); break;
    default: throw LinkError("unknown address type in the CONNECT reply");
  }
  exchange.read(2);
}

}  // namespace

Bytes method_selection(bool offer_password) {
  // The second byte counts the methods that follow: two here, one below.
  if (offer_password) return {version, 0x02, method_none, method_password};
  return {version, 0x01, method_none};
}

Bytes auth_request(const std::string& user, const std::string& password) {
  // Both lengths must fit the one-byte fields of RFC 1929; an empty user or password still passes
  // here.
  if (user.size() > 255 || password.size() > 255) {
    throw LinkError("user name or password longer than 255 bytes");
  }
  Bytes out;
  out.reserve(3 + user.size() + password.size());
  out.push_back(auth_version);
  out.push_back(static_cast<std::uint8_t>(user.size()));
  out.insert(out.end(), user.begin(), user.end());
  out.push_back(static_cast<std::uint8_t>(password.size()));
  out.insert(out.end(), password.begin(), password.end());
  return out;
}

std::string host_name_to_ascii(const std::string& host) {
  // An all-ASCII name skips IDNA conversion and keeps its letters as given.
  const bool ascii = all_ascii(host);
  std::vector<std::string> labels = split_labels(host, ascii);
  std::string out;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const bool last = i + 1 == labels.size();
    if (labels[i].empty()) {
      // A trailing dot survives: "example.com." writes "example." and "com." before this break, so
      // the result is "example.com."; a leading or doubled dot throws.
      if (last && i > 0) break;  // the empty label after a final dot
      throw LinkError("host name with an empty label");
    }
    std::string label = labels[i];
    if (!ascii) {
      std::optional<std::string> converted = platform::idna_label_to_ascii(label);
      if (!converted) throw LinkError("host name with no IDNA form");
      label = *converted;
    }
    // Checked after conversion, since the IDNA form of a label can be longer than its source.
    if (label.empty() || label.size() > max_label) throw LinkError("host name label of a wrong length");
    out += label;
    if (!last) out += '.';
  }
  if (out.size() > max_name) throw LinkError("host name longer than 255 bytes");
  return out;
}

Bytes connect_request(const std::string& host, std::int64_t port) {
  if (port < 0 || port > 65535) throw LinkError("remote port out of range");
  Bytes out;
  // Room for the largest request: four header bytes, the length byte, a 255-byte name and the
  // port.
  out.reserve(4 + 1 + max_name + 2);
  out.push_back(version);
  out.push_back(command_connect);
  out.push_back(0x00);
  // A literal IPv4 address is tried first, then IPv6; anything else goes as a host name.
  if (auto v4 = platform::parse_ipv4(host)) {
    out.push_back(atyp_ipv4);
    out.insert(out.end(), v4->begin(), v4->end());
  } else if (auto v6 = platform::parse_ipv6(host)) {
    out.push_back(atyp_ipv6);
    out.insert(out.end(), v6->begin(), v6->end());
  } else {
    std::string name = host_name_to_ascii(host);
    out.push_back(atyp_name);
    out.push_back(static_cast<std::uint8_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
  }
  append_port(out, port);
  return out;
}

void open_link(platform::Socket& remote, const LinkSettings& settings,
               std::chrono::milliseconds connect_timeout, std::chrono::milliseconds exchange_timeout) {
  // A host beginning with '[' is refused here, before any connection is made.
  if (settings.host.empty() || settings.host.front() == '[') throw LinkError("unusable remote host");
  if (settings.proxy_port < 0 || settings.proxy_port > 65535) throw LinkError("proxy port out of range");
  // A proxy port of 0 means 1080.
  const std::int64_t proxy_port = settings.proxy_port == 0 ? default_proxy_port : settings.proxy_port;
  platform::connect_v4(remote, settings.proxy_host, static_cast<std::uint16_t>(proxy_port),
                       connect_timeout);

  // The exchange's deadline starts only after the connect, so connect_timeout and exchange_timeout
  // are spent separately.
  Exchange exchange(remote, exchange_timeout);
  negotiate_method(exchange, settings);
  // The CONNECT request is built after method negotiation, so a host name that cannot be encoded
  // fails only once the proxy has accepted a method.
  exchange.send(connect_request(settings.host, settings.port));
  read_connect_reply(exchange);
}

}  // namespace socks5
