#include "resolver/resolver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_dns.hpp"
#include "support/io_threads.hpp"

namespace {

using testsupport::DnsAction;
using testsupport::FakeDnsServer;
namespace b = testsupport::dnsbytes;

TEST(AsksNextServer, OnlyFailuresThatSayNothingAboutTheNameMoveOn) {
  struct Case {
    const char* name;
    int rcode;
    bool next;
  };
  const Case cases[] = {
      {"no error", 0, false},   {"format error", 1, false},    {"server failure", 2, true},
      {"name error", 3, false}, {"not implemented", 4, false}, {"refused", 5, true},
      {"YX domain", 6, false},  {"not auth", 9, false},        {"top of the four bits", 15, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolver::asksNextServer(c.rcode), c.next);
  }
}

// A gate that the fake server's thread waits at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable opened;
  bool open = false;
  void wait() {
    std::unique_lock lock(mu);
    opened.wait_for(lock, std::chrono::seconds(10), [this] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    opened.notify_all();
  }
};

// Many callers on two loops need one new name at once: the servers see one query walk, and every
// caller gets its outcome, an answer or a failure alike.
TEST(SharedLookup, ManyCallersOfOneNewNameShareOneQuery) {
  struct Case {
    const char* name;
    const char* host;
    bool expiring;
    bool answers;  // else the server closes without a reply: no server responded
  };
  const Case cases[] = {
      {"addresses kept for good, answered", "one.test", false, true},
      {"addresses kept for their TTL, answered", "two.test", true, true},
      {"addresses kept for good, no server responds", "three.test", false, false},
      {"addresses kept for their TTL, no server responds", "four.test", true, false},
  };
  constexpr int kCallers = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate;
    FakeDnsServer dns("127.0.0.1", 0, [&](const std::string& q, std::size_t) {
      gate.wait();
      if (!c.answers) return DnsAction{};
      return DnsAction{b::frame(b::reply(
          q, b::kAnswer, {b::aRecord(c.host, 10, 0, 0, 1), b::aRecord(c.host, 10, 0, 0, 2)}))};
    });
    resolver::Resolver r{{"127.0.0.1"}, "127.0.0.1"};
    r.dnsPort = dns.port();
    if (c.expiring) r.expiring = std::make_shared<resolver::ExpiringCache>();
    testsupport::IoThreads loops(2);
    std::vector<std::future<util::Result<std::vector<std::string>>>> calls;
    for (int i = 0; i < kCallers; ++i) calls.push_back(loops.start(r.LookupAddrs(c.host)));
    // Every caller waits before the server may answer, so that none can come after the lookup.
    for (int spin = 0; spin < 1000 && r.flights->waiting(c.host) < kCallers; ++spin) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(r.flights->waiting(c.host), static_cast<std::size_t>(kCallers));
    gate.release();
    std::vector<std::string> expected;
    if (c.answers)
      expected = c.expiring ? std::vector<std::string>{"10.0.0.1", "10.0.0.2"}
                            : std::vector<std::string>{"10.0.0.1"};
    for (auto& call : calls) {
      auto got = testsupport::IoThreads::wait(std::move(call));
      if (c.answers) {
        ASSERT_TRUE(got.ok()) << got.error().message;
        EXPECT_EQ(got.value(), expected);
      } else {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().message,
                  std::string("Couldn't resolve ") + c.host + ".: No server responded");
      }
    }
    EXPECT_EQ(dns.connections().size(), 1u) << "one query walk for all callers";
    EXPECT_EQ(r.flights->running(), 0u);
  }
}

// A caller whose wait is cancelled leaves; the lookup goes on for the others, and the next
// caller after it is served from the cache.
TEST(SharedLookup, ACancelledCallerLeavesTheLookupToTheOthers) {
  Gate gate;
  FakeDnsServer dns("127.0.0.1", 0, [&](const std::string& q, std::size_t) {
    gate.wait();
    return DnsAction{b::frame(b::reply(q, b::kAnswer, {b::aRecord("c.test", 10, 0, 0, 7)}))};
  });
  resolver::Resolver r{{"127.0.0.1"}, "127.0.0.1"};
  r.dnsPort = dns.port();
  testsupport::IoThreads loops(2);
  using namespace asio::experimental::awaitable_operators;
  auto cancelled = [](resolver::Resolver r) -> asio::awaitable<std::string> {
    asio::steady_timer soon(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    auto outcome = co_await (r.LookupAddr("c.test") || soon.async_wait(net::use_nothrow));
    co_return outcome.index() == 0 ? std::string("lookup ended first") : std::string("cancelled");
  };
  auto first = loops.startOn(0, cancelled(r));
  EXPECT_EQ(testsupport::IoThreads::wait(std::move(first)), "cancelled");
  auto second = loops.startOn(1, r.LookupAddr("c.test"));
  gate.release();
  auto got = testsupport::IoThreads::wait(std::move(second));
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got.value(), "10.0.0.7");
  EXPECT_EQ(resolver::dnsCaches.find("c.test"), "10.0.0.7");
  EXPECT_EQ(dns.connections().size(), 1u);
}

}  // namespace
