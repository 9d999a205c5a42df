#include "resolver/address_cache.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

using std::chrono::seconds;

TEST(ClampTtl, KeepsAnswersBetweenFiveSecondsAndADay) {
  struct Case {
    std::uint32_t ttl;
    seconds kept;
  };
  const Case cases[] = {
      {0, seconds(5)},         {1, seconds(5)},         {4, seconds(5)},
      {5, seconds(5)},         {6, seconds(6)},         {300, seconds(300)},
      {86400, seconds(86400)}, {86401, seconds(86400)}, {0xFFFFFFFFu, seconds(86400)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ttl);
    EXPECT_EQ(resolver::clampTtl(c.ttl), c.kept);
  }
}

// A clock that moves only when the test moves it.
struct ManualClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>();
  resolver::ExpiringCache::Clock reader() const {
    return [now = now] { return *now; };
  }
  void advance(seconds s) { *now += s; }
};

TEST(ExpiringCache, AnEntryLastsItsTtlAndNoLonger) {
  ManualClock clock;
  resolver::ExpiringCache cache(clock.reader());
  const std::vector<std::string> both = {"10.0.0.1", "10.0.0.2"};
  cache.store("a.test", both, seconds(30));
  cache.store("b.test", {"10.0.0.3"}, seconds(60));
  EXPECT_EQ(cache.find("a.test"), both);
  EXPECT_EQ(cache.find("A.test"), std::nullopt) << "the exact text only";
  clock.advance(seconds(29));
  EXPECT_EQ(cache.find("a.test"), both);
  clock.advance(seconds(1));
  EXPECT_EQ(cache.find("a.test"), std::nullopt);
  EXPECT_EQ(cache.find("b.test"), std::vector<std::string>{"10.0.0.3"});
  cache.store("a.test", {"10.0.0.9"}, seconds(5));
  EXPECT_EQ(cache.find("a.test"), std::vector<std::string>{"10.0.0.9"}) << "stored afresh";
  clock.advance(seconds(30));
  EXPECT_EQ(cache.find("b.test"), std::nullopt);
}

}  // namespace
