/*
 * Runs a table of listen texts through ParseListenAddress and checks whether each is accepted and,
 * if so, which path, host and port come out. The last two tests put texts into the environment of
 * a FakeSystem and read them through ListenAddressFromEnvironment. Bad text is answered
 * differently at the two levels: the parser gives no value, while the environment reader throws
 * ESystemError.
 */
#include "gateway/process/listen_address.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/support/fake_system.h"
#include "web/exception.h"

namespace {

// An accepted row fills either the path or the host and port; the fields it leaves at their
// defaults are compared too. For a rejected row only the missing value is checked.
struct Address {
  const char* name;
  std::string text;
  bool valid;
  std::string path = "";
  std::uint32_t host = 0;
  std::uint16_t port = 0;
};

void PrintTo(const Address& a, std::ostream* out) { *out << a.name; }

class ListenAddressTest : public testing::TestWithParam<Address> {};

TEST_P(ListenAddressTest, FollowsTheRule) {
  const Address& row = GetParam();
  const std::optional<TListenAddress> address = ParseListenAddress(row.text);
  ASSERT_EQ(address.has_value(), row.valid);
  if (!address) return;
  EXPECT_EQ(address->Text, row.text);
  EXPECT_EQ(address->Path, row.path);
  EXPECT_EQ(address->Host, row.host);
  EXPECT_EQ(address->Port, row.port);
}

// 107 bytes with the slash, the longest path accepted. Linux's sun_path holds 108, which leaves
// one for the closing NUL.
const std::string kLongestPath = "/" + std::string(106, 'p');

// 4294967297 is 2^32 + 1: a port summed in 32 bits would wrap to 1 and pass a range check made
// afterwards.
INSTANTIATE_TEST_SUITE_P(
    Rows, ListenAddressTest,
    testing::Values(
        Address{"Loopback", "127.0.0.1:9000", true, "", 0x7F000001, 9000},
        Address{"EveryAddress", "0.0.0.0:9000", true, "", 0, 9000},
        Address{"LowestPort", "10.0.0.11:1", true, "", 0x0A00000B, 1},
        Address{"HighestPort", "255.255.255.255:65535", true, "", 0xFFFFFFFF, 65535},
        Address{"UnixSocket", "/run/wapdeck/socket", true, "/run/wapdeck/socket"},
        Address{"LongestPath", kLongestPath, true, kLongestPath},
        Address{"PathTooLong", kLongestPath + "p", false},
        Address{"RelativePath", "run/wapdeck/socket", false},
        Address{"PortZero", "127.0.0.1:0", false}, Address{"PortTooHigh", "127.0.0.1:65536", false},
        Address{"PortOverflowing", "127.0.0.1:4294967297", false},
        Address{"PortSigned", "127.0.0.1:+9000", false},
        Address{"PortNotANumber", "127.0.0.1:http", false}, Address{"NoPort", "127.0.0.1:", false},
        Address{"NoColon", "127.0.0.1", false}, Address{"PortAlone", ":9000", false},
        Address{"BarePort", "9000", false}, Address{"HostName", "localhost:9000", false},
        Address{"OctalLookingHost", "127.0.0.01:9000", false}, Address{"IPv6", "[::1]:9000", false},
        Address{"SpaceAfter", "127.0.0.1:9000 ", false},
        Address{"TwoPorts", "127.0.0.1:9000:9001", false}),
    [](const testing::TestParamInfo<Address>& info) { return std::string(info.param.name); });

// FakeSystem's GetEnv gives an empty view for a missing name and for an empty value alike.
TEST(ListenSettingTest, UnsetOrEmptyNamesNoAddress) {
  FakeSystem system;
  EXPECT_FALSE(ListenAddressFromEnvironment(system));
  system.env[kListenVariable] = "";
  EXPECT_FALSE(ListenAddressFromEnvironment(system));
  system.env[kListenVariable] = "127.0.0.1:9000";
  ASSERT_TRUE(ListenAddressFromEnvironment(system));
  EXPECT_EQ(ListenAddressFromEnvironment(system)->Port, 9000);
}

TEST(ListenSettingTest, ABadValueIsRefusedWithTheVariableAndItsRule) {
  FakeSystem system;
  system.env[kListenVariable] = "localhost:9000";
  try {
    ListenAddressFromEnvironment(system);
    FAIL() << "accepted";
  } catch (const ESystemError& error) {
    EXPECT_EQ(error.Message(),
              "WAPDECK_LISTEN is \"localhost:9000\": it must be HOST:PORT (a dotted IPv4 address "
              "and a port from 1 to 65535) or the absolute path of a UNIX socket of at most 107 "
              "bytes");
  }
}

}  // namespace
