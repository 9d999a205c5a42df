/*
 * Checks that a host and port text becomes an endpoint only when both parts are numeric, and that
 * each refusal carries its exact message.
 */
#include "net/connect.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(NumericTcpAddr, TakesNumbersOnlyAndNamesNoOne) {
  struct Case {
    const char* addr;
    std::string endpoint;  // empty: an error
    std::string error;
  };
  const Case cases[] = {
      {"10.0.0.1:80", "10.0.0.1:80", ""},
      {"10.0.0.1:", "10.0.0.1:0", ""},
      {"[::1]:443", "[::1]:443", ""},
      {"10.0.0.1", "", "address 10.0.0.1: missing port in address"},
      {"10.0.0.1:65536", "", "address 10.0.0.1:65536: invalid port"},
      {"10.0.0.1:https", "", "address 10.0.0.1:https: invalid port"},
      {"example.test:80", "", "unknown example.test"},
      {":53", "", "unknown "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    // The second argument is the message for a host that is not an address, with the host put in
    // for %s: ":53" has an empty host and so gives "unknown " with nothing after it.
    auto got = net::numericTcpAddr(c.addr, "unknown %s");
    if (c.endpoint.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message, c.error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message;
      // to_string leaves out the brackets, and without them "::1:443" would not show where the
      // port begins.
      std::string text = got->address().is_v6() ? "[" + got->address().to_string() + "]"
                                                : got->address().to_string();
      EXPECT_EQ(text + ":" + std::to_string(got->port()), c.endpoint);
    }
  }
}

}  // namespace
