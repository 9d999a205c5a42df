#include "resolver/address_cache.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

TEST(AddressCache, KeysAreExactTextsAndALaterStoreWins) {
  resolver::AddressCache cache;
  cache.store("Host.test", "10.0.0.1");
  cache.store("host.test.", "10.0.0.2");
  EXPECT_EQ(cache.find("Host.test"), "10.0.0.1");
  EXPECT_EQ(cache.find("host.test."), "10.0.0.2");
  EXPECT_EQ(cache.find("host.test"), std::nullopt);
  cache.store("Host.test", "10.0.0.3");
  EXPECT_EQ(cache.find("Host.test"), "10.0.0.3");
}

std::string hostNumber(int i) {
  std::string h(1, 'h');
  h += std::to_string(i);
  return h;
}

TEST(AddressCache, ReadersAndWritersOnSeveralThreads) {
  // Bounded work on three threads; a missing or partial lock shows up under the thread sanitizer
  // and as a lost or torn value here.
  resolver::AddressCache cache;
  constexpr int kHosts = 200;
  const std::string one = "10.0.1.1", two = "10.0.2.1";
  auto writer = [&cache](const std::string& addr) {
    for (int i = 0; i < kHosts; ++i) cache.store(hostNumber(i), addr);
  };
  std::thread a(writer, one), b(writer, two);
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < kHosts; ++i) {
      auto v = cache.find(hostNumber(i));
      if (v) {
        EXPECT_TRUE(*v == one || *v == two) << *v;
      }
    }
  }
  a.join();
  b.join();
  for (int i = 0; i < kHosts; ++i) EXPECT_TRUE(cache.find(hostNumber(i)).has_value());
}

}  // namespace
