#include <gtest/gtest.h>

#include "net/interfaces.hpp"

namespace {

// GetAdaptersInfo lists no loopback adapter; what it lists must read back through the table by
// the "{GUID}" name, with every address (0.0.0.0 for an adapter without one) in the same order.
TEST(SystemAdapters, EachAdapterReadsBackByItsBracedName) {
  auto adapters = net::systemAdapters();
  ASSERT_TRUE(adapters.ok()) << adapters.error().message;
  for (const auto& a : adapters.value()) {
    SCOPED_TRACE(a.name);
    ASSERT_GE(a.name.size(), 2u);
    EXPECT_EQ(a.name.front(), '{');
    EXPECT_EQ(a.name.back(), '}');
    EXPECT_FALSE(a.ipv4.empty());
    auto viaTable = net::systemInterfaces().ipv4Addresses(a.name);
    ASSERT_TRUE(viaTable.ok()) << viaTable.error().message;
    EXPECT_EQ(viaTable.value(), a.ipv4);
  }
  auto missing = net::systemInterfaces().ipv4Addresses("{no such adapter}");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, net::noSuchAdapter(adapters.value()));
}

}  // namespace
