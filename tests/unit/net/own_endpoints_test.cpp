/*
 * Checks how OwnEndpoints decides whether a connection to a remote endpoint would come back to one
 * of the process's own listening sockets. It is given the listening endpoints, an optional
 * outgoing address and a callback that lists the host's IPv4 addresses. The callback is needed
 * only when a socket listens on every address and the remote cannot be judged from its port,
 * family or loopback range, so the tests count its calls as well as the verdicts.
 */
#include "net/own_endpoints.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using net::tcp;

tcp::endpoint ep(const std::string& address, unsigned short port) {
  return tcp::endpoint(asio::ip::make_address(address), port);
}

TEST(OwnEndpoints, ReachesOnlyWhatAConnectionWouldReach) {
  struct Case {
    const char* name;
    std::vector<tcp::endpoint> listening;
    tcp::endpoint remote;
    bool reaches;
    int listings;  // how often the host's addresses are listed
    bool listingFails = false;
  };
  const Case cases[] = {
      {"the listen address itself", {ep("127.0.0.1", 8080)}, ep("127.0.0.1", 8080), true, 0},
      {"another port", {ep("127.0.0.1", 8080)}, ep("127.0.0.1", 8081), false, 0},
      {"another loopback address than the one listened on",
       {ep("127.0.0.1", 8080)},
       ep("127.0.0.2", 8080),
       false,
       0},
      {"an interface address listened on", {ep("10.1.0.5", 3128)}, ep("10.1.0.5", 3128), true, 0},
      {"written in IPv6 form", {ep("10.1.0.5", 3128)}, ep("::ffff:10.1.0.5", 3128), true, 0},
      {"the unspecified address goes to the outgoing address",
       {ep("10.1.0.5", 3128)},
       ep("0.0.0.0", 3128),
       true,
       0},
      {"the second of several sockets",
       {ep("127.0.0.1", 8080), ep("10.1.0.5", 3128)},
       ep("10.1.0.5", 3128),
       true,
       0},
      {"every address: any loopback address, no listing needed",
       {ep("0.0.0.0", 8080)},
       ep("127.3.2.1", 8080),
       true,
       0},
      {"every address: an address of this host",
       {ep("0.0.0.0", 8080)},
       ep("10.1.0.5", 8080),
       true,
       1},
      {"every address: an address of another host",
       {ep("0.0.0.0", 8080)},
       ep("10.1.0.6", 8080),
       false,
       1},
      {"every address: another port, no listing",
       {ep("0.0.0.0", 8080)},
       ep("10.1.0.5", 80),
       false,
       0},
      {"dual-stack wildcard: an IPv4 address of this host",
       {ep("::", 8080)},
       ep("192.0.2.44", 8080),
       true,
       1},
      {"dual-stack wildcard: IPv6 loopback", {ep("::", 8080)}, ep("::1", 8080), true, 0},
      {"IPv4 wildcard: IPv6 loopback is another socket",
       {ep("0.0.0.0", 8080)},
       ep("::1", 8080),
       false,
       0},
      {"every address, the listing fails: loopback still counts",
       {ep("0.0.0.0", 8080)},
       ep("127.0.0.1", 8080),
       true,
       0,
       true},
      {"every address, the listing fails: another address does not",
       {ep("0.0.0.0", 8080)},
       ep("10.1.0.5", 8080),
       false,
       1,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int listings = 0;
    const bool fails = c.listingFails;
    net::OwnEndpoints own(c.listening, asio::ip::make_address_v4("10.1.0.5"), [&listings, fails] {
      ++listings;
      using Listed = util::Result<std::vector<asio::ip::address_v4>>;
      // A failed listing is no error for the caller: a remote that needed it counts as not
      // reached.
      if (fails) return Listed(util::Error{"route ip+net: no table"});
      return Listed(std::vector<asio::ip::address_v4>{asio::ip::make_address_v4("192.0.2.44"),
                                                      asio::ip::make_address_v4("10.1.0.5")});
    });
    EXPECT_EQ(own.reaches(c.remote), c.reaches);
    // Catches a listing made where the port or a loopback address had already settled the answer.
    EXPECT_EQ(listings, c.listings);
  }
}

TEST(OwnEndpoints, AnAddressThatComesUpLaterCountsFromThen) {
  std::vector<asio::ip::address_v4> held;
  // The callback returns the contents of `held` at the time of the call, so a change made between
  // two checks is visible to the second.
  net::OwnEndpoints own({ep("0.0.0.0", 8080)}, std::nullopt,
                        [&held] { return util::Result<std::vector<asio::ip::address_v4>>(held); });
  EXPECT_FALSE(own.reaches(ep("10.8.0.2", 8080)));
  held.push_back(asio::ip::make_address_v4("10.8.0.2"));
  // The same question now gets the other answer, so neither the earlier listing nor its verdict
  // may be kept.
  EXPECT_TRUE(own.reaches(ep("10.8.0.2", 8080)));
  // Without an outgoing address the unspecified destination is loopback.
  EXPECT_TRUE(own.reaches(ep("0.0.0.0", 8080)));
}

}  // namespace
