#pragma once

// Every test of this program runs in a network namespace of its own (so fake DNS servers can take
// port 53 on 127.0.0.2, 127.0.0.3, ...) and a mount namespace whose /etc/hosts knows one name
// that no fake DNS server knows, and whose /etc/resolv.conf points at loopback only.

#include <gtest/gtest.h>

#include <string>

#include "support/private_net.hpp"

namespace dnstest {

inline constexpr const char* kOutgoing = "127.0.0.9";
inline constexpr const char* kOrigin = "127.0.0.20";
/// Known only to the system's resolution (the private /etc/hosts), as kOrigin.
inline constexpr const char* kHostsOnlyName = "fallback.test";

inline const testsupport::PrivateWorld& kWorld = testsupport::addPrivateWorld(
    "127.0.0.1 localhost\n" + std::string(kOrigin) + " " + kHostsOnlyName + "\n");

}  // namespace dnstest

/// Fails the test when the private namespaces could not be made (not root, no unshare).
#define REQUIRE_PRIVATE_WORLD() \
  ASSERT_EQ(dnstest::kWorld.problem(), "") << "the private namespaces are needed"
