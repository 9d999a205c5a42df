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

TEST(AddressCache, ReadersAndWritersOnSeveralThreads) {
  // Bounded work on three threads; a missing or partial lock shows up under the thread sanitizer
  // and as a lost or torn value here.
  resolver::AddressCache cache;
  constexpr int kHosts = 200;
  auto writer = [&cache](int offset) {
    for (int i = 0; i < kHosts; ++i) {
      cache.store("h" + std::to_string(i), "10.0." + std::to_string(offset) + "." + "1");
    }
  };
  std::thread a(writer, 1), b(writer, 2);
  int seen = 0;
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < kHosts; ++i) {
      auto v = cache.find("h" + std::to_string(i));
      if (!v) continue;
      ++seen;
      EXPECT_TRUE(*v == "10.0.1.1" || *v == "10.0.2.1") << *v;
    }
  }
  a.join();
  b.join();
  for (int i = 0; i < kHosts; ++i) EXPECT_TRUE(cache.find("h" + std::to_string(i)).has_value());
  (void)seen;
}

}  // namespace
