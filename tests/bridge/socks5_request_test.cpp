// The bytes of the relay's SOCKS5 requests: method selection, the user name
// and password request, and the CONNECT request with its address forms.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "bridge/socks5_link.h"

namespace {

using socks5::Bytes;

// Builds the expected bytes in order: each head value narrowed to one byte, then the bytes of
// middle unchanged, then each tail value narrowed to one byte.
Bytes bytes_of(std::initializer_list<int> head, const std::string& middle = "",
               std::initializer_list<int> tail = {}) {
  Bytes out;
  for (int b : head) out.push_back(static_cast<std::uint8_t>(b));
  out.insert(out.end(), middle.begin(), middle.end());
  for (int b : tail) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

TEST(Socks5Request, MethodSelection) {
  // Version 5, a method count, then the methods: without credentials only 0x00 (no
  // authentication), with them 0x00 and 0x02 (user name and password), so the count is 0x01 or
  // 0x02.
  EXPECT_EQ(socks5::method_selection(false), bytes_of({0x05, 0x01, 0x00}));
  EXPECT_EQ(socks5::method_selection(true), bytes_of({0x05, 0x02, 0x00, 0x02}));
}

TEST(Socks5Request, Authentication) {
  // Sub-negotiation version 0x01, then user and password, each prefixed by its length in one byte:
  // 0x04 for "user", 0x06 for "secret".
  EXPECT_EQ(socks5::auth_request("user", "secret"), bytes_of({0x01, 0x04}, "user", {0x06, 's', 'e', 'c', 'r', 'e', 't'}));
  // UTF-8 bytes are counted, not characters.
  EXPECT_EQ(socks5::auth_request("\xC3\xBC", "p"), bytes_of({0x01, 0x02, 0xC3, 0xBC, 0x01, 'p'}));
  // A length byte holds at most 255, so 255-byte fields still fit: 1 version + 1 + 255 + 1 + 255 =
  // 513 bytes; one byte more in either field must throw LinkError.
  const std::string longest(255, 'u');
  EXPECT_EQ(socks5::auth_request(longest, longest).size(), 1u + 1 + 255 + 1 + 255);
  EXPECT_THROW(socks5::auth_request(std::string(256, 'u'), "p"), socks5::LinkError);
  EXPECT_THROW(socks5::auth_request("u", std::string(256, 'p')), socks5::LinkError);
}

struct ConnectCase {
  const char* label;
  std::string host;
  std::int64_t port;
  Bytes expected;
  // Gives googletest's printer the label, so a failing case shows its label and not a dump of its
  // bytes.
  friend void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.label; }
};

class Socks5Connect : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(Socks5Connect, Bytes) {
  EXPECT_EQ(socks5::connect_request(GetParam().host, GetParam().port), GetParam().expected);
}

// Four labels of 63 bytes and three dots make 4 × 63 + 3 = 255 bytes, the most one length byte can
// announce.
const std::string label63(63, 'a');
const std::string name255 = label63 + "." + label63 + "." + label63 + "." + std::string(63, 'b');

// Each request is version 0x05, CONNECT 0x01, reserved 0x00, then an address type (0x01 IPv4, 0x04
// IPv6, 0x03 length-prefixed name) and the port high byte first: 80 is 0x00 0x50, 443 is 0x01
// 0xBB. The name generator makes each label a test name, so labels must stay unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Forms, Socks5Connect,
    ::testing::Values(
        ConnectCase{"ipv4", "10.1.2.3", 80, bytes_of({0x05, 0x01, 0x00, 0x01, 0x0A, 0x01, 0x02, 0x03, 0x00, 0x50})},
        ConnectCase{"ipv6_loopback", "::1", 443,
                    bytes_of({0x05, 0x01, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xBB})},
        ConnectCase{"ipv6_mapped", "::ffff:10.1.2.3", 1,
                    bytes_of({0x05, 0x01, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 1, 2, 3, 0x00, 0x01})},
        ConnectCase{"twelve_byte_name", "game.example", 23, bytes_of({0x05, 0x01, 0x00, 0x03, 0x0C}, "game.example", {0x00, 0x17})},
        ConnectCase{"case_kept", "Game.EXAMPLE", 65535, bytes_of({0x05, 0x01, 0x00, 0x03, 0x0C}, "Game.EXAMPLE", {0xFF, 0xFF})},
        ConnectCase{"final_dot", "game.example.", 0, bytes_of({0x05, 0x01, 0x00, 0x03, 0x0D}, "game.example.", {0x00, 0x00})},
        ConnectCase{"not_quite_ipv4", "10.1.2", 7, bytes_of({0x05, 0x01, 0x00, 0x03, 0x06}, "10.1.2", {0x00, 0x07})},
        ConnectCase{"non_ascii", "b\xC3\xBC" "cher.example", 80,
                    bytes_of({0x05, 0x01, 0x00, 0x03, 0x15}, "xn--bcher-kva.example", {0x00, 0x50})},
        ConnectCase{"non_ascii_case_folded", "B\xC3\x9C" "CHER.Example", 80,
                    bytes_of({0x05, 0x01, 0x00, 0x03, 0x15}, "xn--bcher-kva.Example", {0x00, 0x50})},
        ConnectCase{"sharp_s_mapped", "stra\xC3\x9F" "e.example", 80,
                    bytes_of({0x05, 0x01, 0x00, 0x03, 0x0F}, "strasse.example", {0x00, 0x50})},
        ConnectCase{"ideographic_full_stop", "b\xC3\xBC" "cher\xE3\x80\x82" "example", 80,
                    bytes_of({0x05, 0x01, 0x00, 0x03, 0x15}, "xn--bcher-kva.example", {0x00, 0x50})},
        ConnectCase{"longest_label", label63 + ".x", 1, bytes_of({0x05, 0x01, 0x00, 0x03, 65}, label63 + ".x", {0x00, 0x01})},
        ConnectCase{"longest_name", name255, 1, bytes_of({0x05, 0x01, 0x00, 0x03, 0xFF}, name255, {0x00, 0x01})}),
    [](const auto& info) { return std::string(info.param.label); });

struct Refused {
  const char* label;
  std::string host;
  std::int64_t port;
  friend void PrintTo(const Refused& c, std::ostream* os) { *os << c.label; }
};

class Socks5ConnectRefused : public ::testing::TestWithParam<Refused> {};

// The port is 64-bit, so -1 and 65536 reach the range check. Names with an empty label, a leading
// dot, a 64-byte label or 256 bytes in all must throw LinkError. Non-ASCII input that cannot be
// converted must throw too, and so must a 62-byte raw label that ends in non-ASCII.
TEST_P(Socks5ConnectRefused, CannotBeFormed) {
  EXPECT_THROW(socks5::connect_request(GetParam().host, GetParam().port), socks5::LinkError);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Socks5ConnectRefused,
    ::testing::Values(Refused{"port_negative", "10.1.2.3", -1}, Refused{"port_too_big", "game.example", 65536},
                      Refused{"empty_label", "game..example", 80}, Refused{"leading_dot", ".example", 80},
                      Refused{"only_a_dot", ".", 80}, Refused{"label_64", std::string(64, 'a') + ".x", 80},
                      Refused{"name_256", name255 + "b", 80},
                      Refused{"non_ascii_label_too_long", std::string(60, 'a') + "\xC3\xBC", 80},
                      Refused{"non_ascii_empty_label", "b\xC3\xBC" "cher..example", 80},
                      Refused{"prohibited_code_point", "a\xEF\xBF\xBD" "b.example", 80},
                      Refused{"invalid_utf8", "b\xC3" "cher.example", 80}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
