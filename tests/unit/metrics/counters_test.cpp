/*
 * Tests the counters that threads add to and that metrics::collect sums into a Snapshot. The
 * counts belong to the process and are not reset between tests, so the counting tests take a
 * snapshot before and after and compare the difference; absolute values would depend on what ran
 * earlier. The slot functions turn an event, a request class, a duration or a DNS server into an
 * index of the snapshot, and the last test checks that mapping without counting anything.
 */
#include "metrics/counters.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using metrics::Event;
using metrics::Method;
using metrics::StatusClass;
namespace slot = metrics::slot;

// The change of one slot between two snapshots. Whatever else the process counted in that slot in
// the meantime is part of it.
std::int64_t delta(const metrics::Snapshot& before, const metrics::Snapshot& after, std::size_t i) {
  return after[i] - before[i];
}

TEST(Counters, EveryThreadCountsInItsOwnBlockAndTheScrapeSumsThemAll) {
  metrics::enable();
  const auto before = metrics::collect();
  constexpr int kThreads = 4;
  constexpr int kCounts = 10000;
  // Half the threads end before the scrape (their blocks stay in the sums), half are still alive.
  std::vector<std::thread> ended;
  for (int t = 0; t < kThreads; ++t) {
    ended.emplace_back([] {
      for (int i = 0; i < kCounts; ++i) metrics::count(Event::ClientAccepted);
    });
  }
  // Joined before the second group starts, so these threads are surely gone when the first scrape
  // runs.
  for (auto& t : ended) t.join();
  std::mutex mu;
  std::condition_variable cv;
  int counted = 0;
  bool release = false;
  std::vector<std::thread> alive;
  for (int t = 0; t < kThreads; ++t) {
    alive.emplace_back([&] {
      for (int i = 0; i < kCounts; ++i) metrics::count(Event::ClientAccepted);
      // Three up and one down leave 2 for each thread, 8 for the four. The threads of the first
      // group do not touch this event, hence 2 * kThreads below.
      metrics::count(Event::ClientOpen, 3);
      metrics::count(Event::ClientOpen, -1);
      std::unique_lock lock(mu);
      ++counted;
      cv.notify_all();
      // Keeps the thread alive, with its counting done, until the scrape has been taken.
      cv.wait(lock, [&] { return release; });
    });
  }
  {
    std::unique_lock lock(mu);
    // Without this wait the scrape could run while threads are still counting. Taking the same
    // mutex that guards counted also makes their earlier counts visible here.
    cv.wait(lock, [&] { return counted == kThreads; });
  }
  const auto during = metrics::collect();
  {
    std::lock_guard lock(mu);
    // Set under the mutex, or a thread that has just tested the condition but is not yet asleep
    // could miss the notification and wait forever.
    release = true;
  }
  cv.notify_all();
  for (auto& t : alive) t.join();
  const auto after = metrics::collect();

  // Both groups add 4 * 10000 each, so 80000 are expected, whether a thread has ended or not.
  EXPECT_EQ(delta(before, during, slot::event(Event::ClientAccepted)), 2 * kThreads * kCounts);
  EXPECT_EQ(delta(before, during, slot::event(Event::ClientOpen)), 2 * kThreads);
  // A thread that ended keeps what it counted in the sums, once.
  EXPECT_EQ(delta(before, after, slot::event(Event::ClientAccepted)), 2 * kThreads * kCounts);
  EXPECT_EQ(delta(before, after, slot::event(Event::ClientOpen)), 2 * kThreads);
}

TEST(Counters, CountRequestSortsByMethodStatusAndPath) {
  metrics::enable();
  using namespace std::chrono_literals;
  const auto before = metrics::collect();
  // After method and status come the tunnel flag, the bytes to the client, the bytes from it and
  // the duration.
  metrics::countRequest("GET", 200, false, 1000, 0, 3ms);
  metrics::countRequest("GET", 204, false, 0, 0, 7ms);
  metrics::countRequest("POST", 502, false, 20, 300, 2s);
  metrics::countRequest("CONNECT", 200, true, 5000, 700, 30s);
  // An unknown method with status 0 goes to Other and None, yet its 20 seconds still count as
  // latency.
  metrics::countRequest("BREW", 0, false, 0, 0, 20s);
  const auto after = metrics::collect();

  EXPECT_EQ(delta(before, after, slot::request(Method::Get, StatusClass::Success)), 2);
  EXPECT_EQ(delta(before, after, slot::request(Method::Post, StatusClass::ServerError)), 1);
  EXPECT_EQ(delta(before, after, slot::request(Method::Connect, StatusClass::Success)), 1);
  EXPECT_EQ(delta(before, after, slot::request(Method::Other, StatusClass::None)), 1);
  // 1000 from the first GET and 20 from the POST; the tunnel's 5000 bytes are counted under an
  // event of their own.
  EXPECT_EQ(delta(before, after, slot::event(Event::PlainBytesToClient)), 1020);
  EXPECT_EQ(delta(before, after, slot::event(Event::PlainBytesFromClient)), 300);
  EXPECT_EQ(delta(before, after, slot::event(Event::TunnelBytesToClient)), 5000);
  EXPECT_EQ(delta(before, after, slot::event(Event::TunnelBytesFromClient)), 700);
  // Tunnels stay out of the latency histogram.
  EXPECT_EQ(delta(before, after, slot::latency(3000)), 1);      // up to 5 ms
  EXPECT_EQ(delta(before, after, slot::latency(7000)), 1);      // up to 10 ms
  EXPECT_EQ(delta(before, after, slot::latency(2000000)), 1);   // up to 2.5 s
  EXPECT_EQ(delta(before, after, slot::latency(20000000)), 1);  // beyond the last bound
  // The sum is 22010000 microseconds; the tunnel's 30 seconds must not be in it.
  EXPECT_EQ(delta(before, after, slot::event(Event::LatencyMicros)),
            3000 + 7000 + 2000000 + 20000000);
}

TEST(Counters, Classes) {
  struct MethodCase {
    const char* text;
    Method method;
  };
  // The near misses matter: "get" shows that letter case counts, and "GETX" that a matching
  // beginning is not enough.
  const MethodCase kMethodCases[] = {
      {"GET", Method::Get},         {"HEAD", Method::Head},       {"POST", Method::Post},
      {"PUT", Method::Put},         {"DELETE", Method::Delete},   {"PATCH", Method::Patch},
      {"OPTIONS", Method::Options}, {"CONNECT", Method::Connect}, {"get", Method::Other},
      {"", Method::Other},          {"PROPFIND", Method::Other},  {"GETX", Method::Other},
  };
  for (const auto& c : kMethodCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(metrics::methodClass(c.text), c.method);
  }
  struct StatusCase {
    int status;
    StatusClass cls;
  };
  // 99 and 600 lie just outside the valid classes and must give None, not the nearest class.
  const StatusCase kStatusCases[] = {
      {0, StatusClass::None},          {99, StatusClass::None},
      {100, StatusClass::Info},        {200, StatusClass::Success},
      {299, StatusClass::Success},     {304, StatusClass::Redirect},
      {404, StatusClass::ClientError}, {500, StatusClass::ServerError},
      {599, StatusClass::ServerError}, {600, StatusClass::None},
  };
  for (const auto& c : kStatusCases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(metrics::statusClass(c.status), c.cls);
  }
  // A duration on a bound falls into that bound's bucket.
  EXPECT_EQ(slot::latency(0), slot::kLatencyBase);
  EXPECT_EQ(slot::latency(5000), slot::kLatencyBase);
  EXPECT_EQ(slot::latency(5001), slot::kLatencyBase + 1);
  // Durations are in microseconds, so this is the last bound of 10 s exactly. One more goes to an
  // extra slot behind the bounds, which means the histogram takes kLatencyBounds.size() + 1 slots.
  EXPECT_EQ(slot::latency(10000000), slot::kLatencyBase + metrics::kLatencyBounds.size() - 1);
  EXPECT_EQ(slot::latency(10000001), slot::kLatencyBase + metrics::kLatencyBounds.size());
  // Servers beyond the counted ones share one slot, apart from the last counted one.
  EXPECT_NE(slot::dns(metrics::kDnsServerSlots - 1, metrics::DnsOutcome::Answer),
            slot::dns(metrics::kDnsServerSlots, metrics::DnsOutcome::Answer));
  EXPECT_EQ(slot::dns(metrics::kDnsServerSlots, metrics::DnsOutcome::Answer),
            slot::dns(metrics::kDnsServerSlots + 5, metrics::DnsOutcome::Answer));
  // The slot shared by the surplus servers must still lie below the upstream slots, or DNS counts
  // would be added to upstream outcomes.
  EXPECT_LT(slot::dns(metrics::kDnsServerSlots + 5, metrics::DnsOutcome::Other),
            slot::kUpstreamBase);
}

}  // namespace
