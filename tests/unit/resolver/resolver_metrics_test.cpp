// What the resolver counts: each query by server and outcome, the truncation escalations, and
// the address cache's hits and misses.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "metrics/counters.hpp"
#include "resolver/resolver.hpp"
#include "support/fake_dns.hpp"
#include "support/io_threads.hpp"

namespace {

using metrics::DnsOutcome;
using testsupport::DnsAction;
using testsupport::FakeDnsServer;
namespace b = testsupport::dnsbytes;
namespace slot = metrics::slot;

constexpr unsigned kServerFailure = 0x8182;  // response code 2

TEST(ResolverMetrics, EveryQueryCountsForItsServerByOutcome) {
  metrics::enable();
  // One port for all servers, each on an address of its own; the first has nobody listening.
  FakeDnsServer silent("127.0.0.11", 0, [](const std::string&, std::size_t) {
    return DnsAction{};  // closes without a reply
  });
  const std::uint16_t port = silent.port();
  FakeDnsServer failing("127.0.0.12", port, [](const std::string& q, std::size_t) {
    return DnsAction{b::frame(b::reply(q, kServerFailure))};
  });
  FakeDnsServer holding("127.0.0.13", port, [](const std::string&, std::size_t) {
    DnsAction a;
    a.hold = true;
    return a;
  });
  FakeDnsServer truncating("127.0.0.14", port, [](const std::string& q, std::size_t index) {
    if (index == 0) return DnsAction{b::frame(b::reply(q, b::kTruncated))};
    return DnsAction{b::frame(b::reply(q, b::kAnswer, {b::aRecord("walk.test", 10, 0, 0, 7)}))};
  });
  FakeDnsServer denying("127.0.0.16", port, [](const std::string& q, std::size_t) {
    return DnsAction{b::frame(b::reply(q, b::kNameError))};
  });

  resolver::Resolver r{{"127.0.0.15", "127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14"},
                       "127.0.0.1"};
  r.dnsPort = port;
  r.strict = true;  // a server failure moves the walk on
  testsupport::IoThreads loops(1);
  const auto before = metrics::collect();
  auto first = testsupport::IoThreads::wait(loops.start(r.LookupAddr("walk.test")));
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(first.value(), "10.0.0.7");
  auto second = testsupport::IoThreads::wait(loops.start(r.LookupAddr("walk.test")));
  ASSERT_TRUE(second.ok());

  resolver::Resolver other{{"127.0.0.16"}, "127.0.0.1"};
  other.dnsPort = port;
  auto missing = testsupport::IoThreads::wait(loops.start(other.LookupAddr("gone.test")));
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing.value(), "");
  const auto after = metrics::collect();

  struct Want {
    std::size_t server;
    DnsOutcome outcome;
    std::int64_t count;
  };
  const Want kWants[] = {
      {0, DnsOutcome::ConnectFailure, 1}, {1, DnsOutcome::Other, 1},
      {2, DnsOutcome::ServFail, 1},       {3, DnsOutcome::Timeout, 1},
      {4, DnsOutcome::Truncated, 1},      {4, DnsOutcome::Answer, 1},
  };
  std::int64_t all = 0;
  for (std::size_t i = slot::kDnsBase; i < slot::kUpstreamBase; ++i) all += after[i] - before[i];
  for (const auto& w : kWants) {
    SCOPED_TRACE(std::to_string(w.server) + "/" + std::to_string(static_cast<int>(w.outcome)));
    EXPECT_EQ(after[slot::dns(w.server, w.outcome)] - before[slot::dns(w.server, w.outcome)],
              w.count);
  }
  // The other resolver's only server is its server 0.
  EXPECT_EQ(after[slot::dns(0, DnsOutcome::NxDomain)] - before[slot::dns(0, DnsOutcome::NxDomain)],
            1);
  EXPECT_EQ(all, 7) << "no query counted twice or left out";
  // The second lookup of the name came from the cache; the others missed it.
  EXPECT_EQ(after[slot::event(metrics::Event::DnsCacheHit)] -
                before[slot::event(metrics::Event::DnsCacheHit)],
            1);
  EXPECT_EQ(after[slot::event(metrics::Event::DnsCacheMiss)] -
                before[slot::event(metrics::Event::DnsCacheMiss)],
            2);
}

}  // namespace
