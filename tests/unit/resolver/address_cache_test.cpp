/*
 * Checks two name-to-address caches and the clamp applied to a TTL. Both caches run through the
 * same table of steps, which proves that a hit and a store each refresh a name and that the least
 * recently used one leaves first. The expiring cache reads a clock that the tests move by hand, so
 * expiry and sweeping are checked to the second without sleeping. Since a lookup changes the order
 * of use, the shared check has to look names up in a fixed order.
 */
#include "resolver/address_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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

// Gives "h0", "h1" and so on; both writers and the reader build the same names from it.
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
  // Both writers store the same names with different addresses, so they contend for each entry and
  // either address may be the one found.
  auto writer = [&cache](const std::string& addr) {
    for (int i = 0; i < kHosts; ++i) cache.store(hostNumber(i), addr);
  };
  std::thread a(writer, one), b(writer, two);
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < kHosts; ++i) {
      auto v = cache.find(hostNumber(i));
      // A miss is allowed here, because the writers may not have reached this name yet. Only after
      // both joins must each name be present.
      if (v) {
        EXPECT_TRUE(*v == one || *v == two) << *v;
      }
    }
  }
  a.join();
  b.join();
  // With 200 names stored and none lost, this also needs the default limit to be at least kHosts.
  for (int i = 0; i < kHosts; ++i) EXPECT_TRUE(cache.find(hostNumber(i)).has_value());
}

// Each step stores or looks up one name; after it, exactly the names listed are kept, least
// recently used first.
struct LruStep {
  // Each step sets exactly one of store and find; the trace text falls back to find when store is
  // null.
  const char* what;
  const char* store;  // or null
  const char* find;   // or null
  std::vector<std::string> kept;
};

const LruStep kLruSteps[] = {
    {"fill up to the limit of three", "a", nullptr, {"a"}},
    {"", "b", nullptr, {"a", "b"}},
    {"", "c", nullptr, {"a", "b", "c"}},
    {"a fourth name pushes out the oldest", "d", nullptr, {"b", "c", "d"}},
    {"a hit makes a name the most recent", nullptr, "b", {"c", "d", "b"}},
    {"so the next name pushes out c, not b", "e", nullptr, {"d", "b", "e"}},
    {"a store over a kept name makes it recent", "d", nullptr, {"b", "e", "d"}},
    {"", "f", nullptr, {"e", "d", "f"}},
    {"case and a final dot make other names", "D", nullptr, {"d", "f", "D"}},
    {"", "d.", nullptr, {"f", "D", "d."}},
};
// Holds each name the steps use. A name added to the steps belongs here too, or expectKept would
// not look for it after it was pushed out.
const char* const kLruNames[] = {"a", "b", "c", "d", "e", "f", "D", "d."};

// Looks the kept names up in their order (which leaves that order as it was) and the others.
template <class Cache>
void expectKept(Cache& cache, const std::vector<std::string>& kept) {
  // The size is compared as well, so an entry under a name outside kLruNames would also be
  // noticed.
  EXPECT_EQ(cache.size(), kept.size());
  for (const auto& name : kept) EXPECT_TRUE(cache.find(name).has_value()) << name;
  for (const char* name : kLruNames) {
    if (std::find(kept.begin(), kept.end(), name) == kept.end()) {
      EXPECT_FALSE(cache.find(name).has_value()) << name;
    }
  }
}

TEST(AddressCache, KeepsTheMostRecentlyUsedNamesUpToItsLimit) {
  resolver::AddressCache cache(3);
  for (const auto& step : kLruSteps) {
    SCOPED_TRACE(std::string(step.what) + " " + (step.store ? step.store : step.find));
    if (step.store) cache.store(step.store, std::string("10.0.0.1"));
    if (step.find) {
      EXPECT_TRUE(cache.find(step.find).has_value());
    }
    expectKept(cache, step.kept);
  }
  // The last expectKept looked up "f", "D" and "d." in that order, so cutting the limit from 3 to
  // 1 must drop the first two at once.
  cache.setLimit(1);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.find("d.").has_value()) << "the last one looked up stays";
  cache.setLimit(0);
  cache.store("g", "10.0.0.1");
  EXPECT_EQ(cache.size(), 0u) << "a limit of zero keeps nothing";
}

using std::chrono::seconds;

TEST(ClampTtl, KeepsAnswersBetweenFiveSecondsAndADay) {
  struct Case {
    std::uint32_t ttl;
    seconds kept;
  };
  // The rows sit on both sides of each bound: 4, 5 and 6 for the lower one, 86400 (24 * 3600) and
  // 86401 for the upper one. The largest 32-bit value shows that a huge TTL does not wrap to a
  // small or negative time.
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
  // Shared, so that the copy of the pointer held by the function from reader() sees each later
  // advance().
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
  // At exactly 30 seconds the entry is already gone: the moment of expiry counts as expired.
  clock.advance(seconds(1));
  EXPECT_EQ(cache.find("a.test"), std::nullopt);
  EXPECT_EQ(cache.find("b.test"), std::vector<std::string>{"10.0.0.3"});
  cache.store("a.test", {"10.0.0.9"}, seconds(5));
  EXPECT_EQ(cache.find("a.test"), std::vector<std::string>{"10.0.0.9"}) << "stored afresh";
  // The clock now stands at 60 seconds, the full TTL of b.test.
  clock.advance(seconds(30));
  EXPECT_EQ(cache.find("b.test"), std::nullopt);
}

TEST(ExpiringCache, KeepsTheMostRecentlyUsedNamesUpToItsLimit) {
  ManualClock clock;
  // The clock stands still in this test, so the limit of 3 is the only reason for an entry to go.
  resolver::ExpiringCache cache(clock.reader(), 3);
  for (const auto& step : kLruSteps) {
    SCOPED_TRACE(std::string(step.what) + " " + (step.store ? step.store : step.find));
    if (step.store) cache.store(step.store, {"10.0.0.1"}, seconds(60));
    if (step.find) {
      EXPECT_TRUE(cache.find(step.find).has_value());
    }
    expectKept(cache, step.kept);
  }
}

TEST(ExpiringCache, ExpiredEntriesAreSweptByLaterStoresWithoutBeingLookedUp) {
  ManualClock clock;
  resolver::ExpiringCache cache(clock.reader());
  cache.store("short.test", {"10.0.0.1"}, seconds(5));
  cache.store("long.test", {"10.0.0.2"}, seconds(60));
  clock.advance(seconds(10));
  cache.store("new.test", {"10.0.0.3"}, seconds(60));
  // The size is read before any find, so it is the store of new.test at second 10 that removed
  // short.test, which expired at second 5.
  EXPECT_EQ(cache.size(), 2u) << "short.test is gone, though nobody asked for it";
  EXPECT_EQ(cache.find("long.test"), std::vector<std::string>{"10.0.0.2"});

  // A long backlog goes a bounded part at each store, oldest expiry first.
  constexpr std::size_t kBacklog = resolver::kSweepPerStore + resolver::kSweepPerStore / 2;
  for (std::size_t i = 0; i < kBacklog; ++i) {
    // TTLs of 5, 6 and 7 seconds take turns, so the order of expiry differs from the order of
    // storing. All are past after the 30 seconds below.
    cache.store("old" + std::to_string(i) + ".test", {"10.0.0.4"}, seconds(5 + i % 3));
  }
  EXPECT_EQ(cache.size(), 2 + kBacklog);
  clock.advance(seconds(30));
  cache.store("a.test", {"10.0.0.5"}, seconds(60));
  // With S for kSweepPerStore, the backlog is S + S/2. This store removes S of them and adds
  // a.test, which leaves 3 + S/2 entries.
  EXPECT_EQ(cache.size(), 2 + kBacklog - resolver::kSweepPerStore + 1);
  cache.store("b.test", {"10.0.0.6"}, seconds(60));
  // The remaining S/2 fit into one sweep, so the second store clears them all.
  EXPECT_EQ(cache.size(), 4u) << "long.test, new.test, a.test, b.test";
  // The clock goes from 40 to 71 seconds. long.test ended at 60 and new.test at 70, while a.test
  // and b.test last until 100.
  clock.advance(seconds(31));
  cache.store("c.test", {"10.0.0.7"}, seconds(60));
  EXPECT_EQ(cache.size(), 3u) << "long.test and new.test expired";
}

TEST(ExpiringCache, KeepsTheFirstSixteenAddressesOfAName) {
  struct Case {
    std::size_t given;
    std::size_t kept;
  };
  const Case cases[] = {{1, 1}, {15, 15}, {16, 16}, {17, 16}, {4095, 16}};
  ManualClock clock;
  resolver::ExpiringCache cache(clock.reader());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    std::vector<std::string> addrs;
    for (std::size_t i = 0; i < c.given; ++i) {
      addrs.push_back("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    }
    cache.store("many.test", addrs, seconds(60));
    auto kept = cache.find("many.test");
    ASSERT_TRUE(kept.has_value());
    // Cuts the given list to its first entries, so the comparison checks which addresses were kept
    // and in what order, not just how many.
    addrs.resize(c.kept);
    EXPECT_EQ(*kept, addrs);
  }
}

}  // namespace
