/*
 * Checks how a comma-separated list of address ranges is parsed and whether an address falls in
 * one of them. The membership tests go through inList, which joins the parser and the lookup, and
 * choose addresses close to the edges of a range. The word "private" is an entry of its own that
 * stands for several ranges. One bad entry makes the whole list an error.
 */
#include "net/cidr.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// A list that fails to parse is recorded as a test failure and then counts as not containing the
// address, so the error is never dereferenced.
bool inList(const std::string& list, const std::string& addr) {
  auto ranges = net::parseCidrList(list);
  EXPECT_TRUE(ranges.ok()) << list;
  return ranges.ok() && net::anyContains(*ranges, asio::ip::make_address(addr));
}

TEST(Cidr, Membership) {
  struct Case {
    const char* list;
    const char* addr;
    bool in;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
      {"192.0.2.7", "192.0.2.7", true},  // a bare address is one host
      {"192.0.2.7", "192.0.2.8", false},
      {"192.0.2.0/25", "192.0.2.127", true},  // prefix not on a byte boundary
      {"192.0.2.0/25", "192.0.2.128", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},  // families never mix
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},  // IPv4 in IPv6 form counts as IPv4
      {"::ffff:10.0.0.0/104", "10.9.9.9", true},
      {" 10.0.0.0/8 , 192.168.0.0/16 ", "192.168.4.4", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " " + c.addr);
    EXPECT_EQ(inList(c.list, c.addr), c.in);
  }
}

TEST(Cidr, PrivateCoversLoopbackPrivateLinkLocalAndUniqueLocal) {
  for (const char* addr : {"127.0.0.1", "127.8.9.10", "10.1.1.1", "172.20.0.1", "192.168.1.1",
                           "169.254.169.254", "0.0.0.0", "::1", "::", "fe80::1", "fd00::5",
                           "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(inList("private", addr)) << addr;
  }
  for (const char* addr : {"8.8.8.8", "172.32.0.1", "192.169.0.1", "100.64.0.1",
                           "2001:4860::8888"}) {
    EXPECT_FALSE(inList("private", addr)) << addr;
  }
}

TEST(Cidr, BadEntriesAreNamed) {
  // An empty entry is an error wherever it stands, as after the comma in "private,".
  for (const char* list : {"", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/-1", "example.test",
                           "10.0.0.0/8,,10.1.0.0/16", "10.0.0/8", "private,"}) {
    auto r = net::parseCidrList(list);
    ASSERT_FALSE(r.ok()) << list;
    EXPECT_EQ(r.error().message.rfind("invalid address range \"", 0), 0u) << r.error().message;
  }
}

}  // namespace
