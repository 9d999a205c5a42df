#include <gtest/gtest.h>

#include "net/interfaces.hpp"

namespace {

// The loopback interface exists in every network namespace, so the system's own list can be
// checked against what is known of it.
TEST(SystemAdapters, ListsTheLoopbackWithItsAddressAndIndex) {
  auto adapters = net::systemAdapters();
  ASSERT_TRUE(adapters.ok()) << adapters.error().message;
  const net::Adapter* lo = nullptr;
  for (const auto& a : adapters.value()) {
    for (const auto& ip : a.ipv4) {
      if (ip == "127.0.0.1") lo = &a;
    }
  }
  ASSERT_NE(lo, nullptr);
  EXPECT_NE(lo->index, 0u);
  EXPECT_FALSE(lo->name.empty());
  auto viaTable = net::systemInterfaces().ipv4Addresses(lo->name);
  ASSERT_TRUE(viaTable.ok()) << viaTable.error().message;
  EXPECT_EQ(viaTable.value(), lo->ipv4);
}

}  // namespace
