// The resolver against hand-written DNS servers on port 53 of private loopback addresses: the
// queries on the wire, the exchange outcomes, the escalation on truncated replies and what it
// leaves for the next server, the walk over the servers, the time-out of a silent server, the
// size limit and the address cache.

#include "resolver/resolver.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "private_world.hpp"
#include "support/fake_dns.hpp"
#include "support/run_await.hpp"
#include "support/test_data.hpp"

namespace {

using testsupport::DnsAction;
using testsupport::DnsConnection;
using testsupport::FakeDnsServer;
using testsupport::hexBytes;
using testsupport::runAwait;
namespace b = testsupport::dnsbytes;

// The OPT record as it must appear at the end of an escalated query.
const std::string kOptBytes = std::string("\0\0\x29\x10\0\0\0\0\0\0\0", 11);

// What a server does on one connection, given the query.
using Step = std::function<DnsAction(const std::string& query)>;

// Runs the steps in order, one per connection; the last one repeats.
FakeDnsServer::Script steps(std::vector<Step> list) {
  // The lambda owns a copy of the list, so the script outlives the call. The index is capped at
  // the last step: with two steps, connection 5 gets step 1. The list needs at least one step,
  // because with none size() - 1 wraps round and the cap no longer holds.
  return [list](const std::string& query, std::size_t index) {
    return list[std::min(index, list.size() - 1)](query);
  };
}

// The record's owner is x.test whatever was asked. This works because the resolver takes an
// address without comparing the owner with the question.
DnsAction answerA(const std::string& q, std::uint8_t last) {
  return {b::frame(b::reply(q, b::kAnswer, {b::aRecord("x.test", 127, 0, 0, last)}))};
}
const Step kAnswer20 = [](const std::string& q) { return answerA(q, 20); };
const Step kTruncated = [](const std::string& q) {
  return DnsAction{b::frame(b::reply(q, b::kTruncated))};
};
const Step kNameError = [](const std::string& q) {
  return DnsAction{b::frame(b::reply(q, b::kNameError))};
};
// An empty action closes the connection with nothing sent, which the resolver sees at once. kHold
// below also sends nothing but keeps the connection open, so there the resolver has to run into
// its time-out.
const Step kClose = [](const std::string&) { return DnsAction{}; };
const Step kHold = [](const std::string&) { return DnsAction{"", true}; };

// One number per connection, in order of arrival. It makes the escalation readable: 0 is the plain
// query, 1 the query with an OPT record.
std::vector<unsigned> additionalCounts(const std::vector<DnsConnection>& conns) {
  std::vector<unsigned> out;
  for (const auto& c : conns) out.push_back(b::additionalCount(c.query));
  return out;
}

class ResolverE2E : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_PRIVATE_WORLD(); }

  // Given back by value, so that a test can still change it, for example to fix the query
  // identifier.
  resolver::Resolver resolverFor(std::vector<std::string> servers) {
    return resolver::Resolver{std::move(servers), dnstest::kOutgoing};
  }

  // Every connection that a fake server saw came from the outgoing address.
  static void expectFromOutgoing(const std::vector<DnsConnection>& conns) {
    for (const auto& c : conns) EXPECT_EQ(c.peer, dnstest::kOutgoing);
  }

  asio::io_context ctx_;
};

// Checks the query byte by byte, part by part: framing, header without the identifier, then the
// question. All rows share one server, so the count of connections grows by one per row.
TEST_F(ResolverE2E, FirstQueryOfALookupOnTheWire) {
  struct Case {
    const char* host;
    std::string question;
  };
  // The name is followed by type 1 (A) and class 1 (IN), two bytes each.
  const std::string formTest = b::labels("form.test") + b::u16(1) + b::u16(1);
  const std::string root = b::labels("") + b::u16(1) + b::u16(1);
  const Case cases[] = {
      {"form.test", formTest},
      {"form.test.", formTest},  // already fully qualified: queried unchanged
      {".", root},
      {"", root},
  };
  FakeDnsServer dns("127.0.0.2", 53, steps({kNameError}));
  const auto r = resolverFor({"127.0.0.2"});
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("host \"") + c.host + "\"");
    // A name error is a successful exchange with no address: no error, nothing cached.
    auto addr = runAwait(ctx_, r.LookupAddr(c.host));
    ASSERT_TRUE(addr.has_value());
    ASSERT_TRUE(addr->ok()) << addr->error().message;
    EXPECT_EQ(addr->value(), "");
    auto conns = dns.connections(++seen);
    ASSERT_EQ(conns.size(), seen);
    const DnsConnection& q = conns.back();
    EXPECT_EQ(q.peer, dnstest::kOutgoing);
    ASSERT_TRUE(q.complete);
    EXPECT_EQ(hexBytes(q.firstRead), hexBytes(b::frame(q.query)))
        << "length and query in one write";
    // The ten bytes after the identifier: flags with just recursion desired set, a question count
    // of 1, and six zero bytes for the other three counts.
    EXPECT_EQ(hexBytes(q.query.substr(2, 10)),
              hexBytes(b::u16(0x0100) + b::u16(1) + std::string(6, '\0')));
    EXPECT_EQ(hexBytes(q.query.substr(12)), hexBytes(c.question));
  }
  // The 18 bytes are 12 of header, 2 that the encoding adds to the text (the first length byte and
  // the final zero) and 4 of type and class. For form.test that makes 9 + 18 = 27.
  EXPECT_EQ(dns.connections()[0].query.size(), std::string("form.test").size() + 18);
  // Not cached: the same host is asked again.
  auto again = runAwait(ctx_, r.LookupAddr("form.test"));
  ASSERT_TRUE(again && again->ok());
  EXPECT_EQ(dns.connections(seen + 1).size(), seen + 1);
}

// Calls lookup directly instead of LookupAddr, because the exchange changes the message and the
// settings in place and both are inspected afterwards. The first try is plain, the second adds the
// OPT record, the third switches Net to "tcp", and a truncated reply to that one is an error.
TEST_F(ResolverE2E, ServerThatAlwaysTruncatesSeesThreeTriesThenTheExchangeEnds) {
  FakeDnsServer dns("127.0.0.2", 53, steps({kTruncated}));
  // The server list can stay empty, as lookup is given the address and port to ask.
  const auto r = resolverFor({});
  auto msg = resolver::buildQuery("trunc.test.", resolver::kTypeA);
  resolver::ExchangeSettings client;
  auto out = runAwait(ctx_, r.lookup(msg, client, "127.0.0.2:53", false));
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(out->ok());
  EXPECT_EQ(out->error().message, "Got truncated message on tcp");
  EXPECT_EQ(client.Net, "tcp");
  EXPECT_EQ(msg.Extra.size(), 1u);

  auto conns = dns.connections(3);
  ASSERT_EQ(conns.size(), 3u);
  expectFromOutgoing(conns);
  // The third query repeats the OPT record but does not add another, which agrees with the single
  // entry in msg.Extra.
  EXPECT_EQ(additionalCounts(conns), (std::vector<unsigned>{0, 1, 1}));
  const std::string& first = conns[0].query;
  EXPECT_EQ(first.size(), std::string("trunc.test").size() + 18);
  for (const auto& c : conns) EXPECT_EQ(b::idOf(c.query), msg.Id);
  for (std::size_t i = 1; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::string& q = conns[i].query;
    ASSERT_EQ(q.size(), first.size() + 11);
    EXPECT_EQ(hexBytes(q.substr(first.size())), hexBytes(kOptBytes));
    // Apart from the additional count, the start is the first query unchanged.
    EXPECT_EQ(hexBytes(q.substr(0, 11)), hexBytes(first.substr(0, 11)));
    // Byte 11, the low half of the additional count, is left out of both comparisons, as it goes
    // from 0 to 1 with the OPT record.
    EXPECT_EQ(hexBytes(q.substr(12, first.size() - 12)), hexBytes(first.substr(12)));
  }
}

// A table of what a single server can do and what one exchange makes of it. The rows also watch
// the number of connections, to show which outcomes lead to another try and which end the
// exchange.
TEST_F(ResolverE2E, OutcomesOfOneExchange) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string error;  // empty: a reply
    std::size_t connections;
    std::vector<unsigned> additional;  // per connection
    std::string net;
  };
  const auto other = [](unsigned flags) {
    return [flags](const std::string& q) {
      std::string r = b::reply(q, flags);
      // The bytes 0x56 0x78 read as 22136, which cannot equal the 4660 that the test fixes for its
      // queries.
      r[0] = 0x56;  // 22136
      r[1] = 0x78;
      return DnsAction{b::frame(r)};
    };
  };
  const auto raw = [](std::string bytes) {
    return [bytes](const std::string&) { return DnsAction{bytes}; };
  };
  // The prefix promises 40 bytes more than follow before the connection closes. The message itself
  // is whole, so the resolver parses what it received and takes it as a reply.
  const Step longerThanSent = [](const std::string& q) {
    const std::string m = b::reply(q, b::kAnswer, {b::aRecord("x", 127, 0, 0, 20)});
    return DnsAction{b::u16(m.size() + 40) + m};
  };
  // The same false length, but the last three bytes are missing, so the A record's data is cut and
  // the message does not parse.
  const Step cutShort = [](const std::string& q) {
    const std::string m = b::reply(q, b::kAnswer, {b::aRecord("x", 127, 0, 0, 20)});
    return DnsAction{b::u16(m.size() + 40) + m.substr(0, m.size() - 3)};
  };
  // The header counts three answers, yet what follows is no record. The truncated flag alone has
  // to cause the next try, even though the answer section cannot be read.
  const Step truncatedWithBadAnswers = [](const std::string& q) {
    std::string m = b::reply(q, b::kTruncated) + "\xc0\xff not a record";
    m[7] = 3;  // three answers counted
    return DnsAction{b::frame(m)};
  };
  const std::string mismatch = "DNS ID mismatch, request: 4660, response: 22136";
  const std::string noResponse = "DNS error: no response";
  // The identifier is checked before truncation, so the second row ends after one connection with
  // no new try. Anything unreadable or absent becomes "no response", whatever its cause. The last
  // column stays empty until the third try: two truncated replies are needed before Net becomes
  // "tcp".
  const Case cases[] = {
      {"identifier mismatch", {other(b::kAnswer)}, mismatch, 1, {0}, ""},
      {"identifier mismatch on a truncated reply", {other(b::kTruncated)}, mismatch, 1, {0}, ""},
      {"accept and close", {kClose}, noResponse, 1, {0}, ""},
      {"length zero", {raw(std::string(2, '\0'))}, noResponse, 1, {0}, ""},
      {"one byte of the length, then close", {raw(std::string(1, '\0'))}, noResponse, 1, {0}, ""},
      {"bytes that do not parse", {raw(b::frame("not a dns message"))}, noResponse, 1, {0}, ""},
      {"announced length longer than a whole message sent", {longerThanSent}, "", 1, {0}, ""},
      {"announced length longer than a cut message sent", {cutShort}, noResponse, 1, {0}, ""},
      {"A record whose data is not 4 bytes",
       {[](const std::string& q) {
         std::string rr = b::aRecord("x", 1, 2, 3, 4);
         // The record ends with a two-byte length and four data bytes, so the byte at size - 5 is
         // the low half of the length. Setting it to 5 and appending one byte keeps length and
         // content in agreement, so the reply fails for the wrong size of an address and not for
         // missing bytes.
         rr[rr.size() - 5] = 5;  // data length 5, one byte more follows
         return DnsAction{b::frame(b::reply(q, b::kAnswer, {rr + "!"}))};
       }},
       noResponse,
       1,
       {0},
       ""},
      {"name error without records", {kNameError}, "", 1, {0}, ""},
      {"truncated reply with a malformed answer section, then a reply",
       {truncatedWithBadAnswers, kAnswer20},
       "",
       2,
       {0, 1},
       ""},
      {"truncated, then no reply", {kTruncated, kClose}, noResponse, 2, {0, 1}, ""},
      {"truncated twice, then a reply",
       {kTruncated, kTruncated, kAnswer20},
       "",
       3,
       {0, 1, 1},
       "tcp"},
  };
  auto r = resolverFor({});
  // A fixed identifier makes the mismatch message predictable. The default one is different, so it
  // has to be replaced before the query is built.
  r.queryId = [] { return std::uint16_t{4660}; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDnsServer dns("127.0.0.2", 53, steps(c.steps));
    auto msg = resolver::buildQuery("outcome.test.", resolver::kTypeA, r.queryId());
    resolver::ExchangeSettings client;
    auto out = runAwait(ctx_, r.lookup(msg, client, "127.0.0.2:53", false));
    ASSERT_TRUE(out.has_value());
    if (c.error.empty()) {
      ASSERT_TRUE(out->ok()) << out->error().message;
      EXPECT_EQ(out->value().Id, 4660);
      EXPECT_FALSE(out->value().Truncated);
    } else {
      ASSERT_FALSE(out->ok());
      EXPECT_EQ(out->error().message, c.error);
    }
    auto conns = dns.connections(c.connections);
    EXPECT_EQ(conns.size(), c.connections);
    // Compared as a whole list, so both the number of tries and the point where the OPT record
    // joins are checked.
    EXPECT_EQ(additionalCounts(conns), c.additional);
    EXPECT_EQ(client.Net, c.net);
    expectFromOutgoing(conns);
  }
}

// The servers of one lookup share the message and the exchange settings, so what the first server
// caused is still there when the second is asked.
TEST_F(ResolverE2E, WhatOneServerLeftCarriesOverToTheNext) {
  struct Case {
    const char* name;
    std::vector<Step> first, second;
    std::vector<unsigned> firstAdditional, secondAdditional;
    std::string addr;  // empty: the lookup fails
  };
  // In the third row the first server leaves one OPT record but Net unset. The second's truncated
  // reply then adds another record and after that sets "tcp", which gives the counts 1, 2, 2. In
  // the fourth row Net is already "tcp" when the second is asked, so its first truncated reply
  // ends the exchange. The last row shows that this state does no harm when the second replies in
  // full.
  const Case cases[] = {
      {"first fails at once: the second gets the plain query",
       {kClose},
       {kAnswer20},
       {0},
       {0},
       "127.0.0.20"},
      {"first ended with the OPT record sent: the second's first query carries it",
       {kTruncated, kClose},
       {kAnswer20},
       {0, 1},
       {1},
       "127.0.0.20"},
      {"first failed in its second try: the second escalates to two OPT records",
       {kTruncated, kClose},
       {kTruncated},
       {0, 1},
       {1, 2, 2},
       ""},
      {"first ended truncated on tcp: the second ends after one truncated reply",
       {kTruncated},
       {kTruncated},
       {0, 1, 1},
       {1},
       ""},
      {"first ended truncated on tcp: a plain reply from the second is used",
       {kTruncated},
       {kAnswer20},
       {0, 1, 1},
       {1},
       "127.0.0.20"},
  };
  const auto r = resolverFor({"127.0.0.2", "127.0.0.3"});
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDnsServer one("127.0.0.2", 53, steps(c.first));
    FakeDnsServer two("127.0.0.3", 53, steps(c.second));
    // A new name per row, because an address found in an earlier row would come from the cache and
    // no server would be asked.
    const std::string host = "carry" + std::to_string(++n) + ".test";
    auto out = runAwait(ctx_, r.LookupAddr(host));
    ASSERT_TRUE(out.has_value());
    if (c.addr.empty()) {
      ASSERT_FALSE(out->ok());
      // The host is named with its final dot, the fully qualified form that was sent.
      EXPECT_EQ(out->error().message, "Couldn't resolve " + host + ".: No server responded");
    } else {
      ASSERT_TRUE(out->ok()) << out->error().message;
      EXPECT_EQ(out->value(), c.addr);
    }
    auto conns1 = one.connections(c.firstAdditional.size());
    auto conns2 = two.connections(c.secondAdditional.size());
    EXPECT_EQ(additionalCounts(conns1), c.firstAdditional);
    EXPECT_EQ(additionalCounts(conns2), c.secondAdditional);
    // One identifier for the whole lookup, on every server.
    ASSERT_FALSE(conns1.empty());
    for (const auto* list : {&conns1, &conns2}) {
      for (const auto& conn : *list) EXPECT_EQ(b::idOf(conn.query), b::idOf(conns1[0].query));
      expectFromOutgoing(*list);
    }
  }
}

TEST_F(ResolverE2E, ServersAreAskedInOrderUntilOneAnswers) {
  // The mutex and the list are declared before the servers and so are destroyed after them. The
  // scripts hold references to both and may still run while a server shuts down.
  std::mutex mu;
  std::vector<std::string> order;
  const auto logged = [&](std::string who, Step then) {
    // Notes who was asked before the real step runs, so the entry is there by the time the
    // resolver sees the reply or the close. The lock is needed because several servers share the
    // list.
    return steps({[&mu, &order, who, then](const std::string& q) {
      std::lock_guard lock(mu);
      order.push_back(who);
      return then(q);
    }});
  };
  FakeDnsServer closes("127.0.0.2", 53, logged("127.0.0.2", kClose));
  FakeDnsServer emptyEntry("127.0.0.1", 53, logged("empty entry", kClose));
  FakeDnsServer answers("127.0.0.3", 53, logged("127.0.0.3", kAnswer20));
  FakeDnsServer unused("127.0.0.4", 53, logged("127.0.0.4", kAnswer20));
  const auto r = resolverFor({
      "127.0.0.5",     // nothing listens: refused
      "127.0.0.2",     // closes at once
      "127.0.0.2:53",  // a port already given: no usable address
      "::1",           // IPv6: not reachable from an IPv4 outgoing address
      "",              // the local system's port 53
      "127.0.0.3",     // answers
      "127.0.0.4",     // never asked
  });
  auto out = runAwait(ctx_, r.LookupAddr("walk.test"));
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(out->ok()) << out->error().message;
  EXPECT_EQ(out->value(), "127.0.0.20");
  EXPECT_EQ(order, (std::vector<std::string>{"127.0.0.2", "empty entry", "127.0.0.3"}));
  EXPECT_EQ(closes.connections().size(), 1u);
  EXPECT_TRUE(unused.connections().empty());
  expectFromOutgoing(closes.connections());
  expectFromOutgoing(emptyEntry.connections());
  expectFromOutgoing(answers.connections());
}

// A refused connection and an empty list end in the same message. The second row shows that a host
// which already ends in a dot does not get another.
TEST_F(ResolverE2E, NoServerAnsweringNamesTheFullyQualifiedHost) {
  struct Case {
    std::vector<std::string> servers;
    const char* host;
    const char* error;
  };
  const Case cases[] = {
      {{"127.0.0.5", "127.0.0.6"}, "none.test", "Couldn't resolve none.test.: No server responded"},
      {{"127.0.0.5"}, "dotted.test.", "Couldn't resolve dotted.test.: No server responded"},
      {{}, "empty-list.test", "Couldn't resolve empty-list.test.: No server responded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // The temporary resolver lives until the end of this full expression, and runAwait runs the
    // lookup within it, so the coroutine does not outlive its resolver.
    auto out = runAwait(ctx_, resolverFor(c.servers).LookupAddr(c.host));
    ASSERT_TRUE(out.has_value());
    ASSERT_FALSE(out->ok());
    EXPECT_EQ(out->error().message, c.error);
  }
}

// The first server accepts and then says nothing, so the lookup moves on only when its own time
// limit ends the wait.
TEST_F(ResolverE2E, SilentServerCostsTheStepLimitThenTheNextAnswers) {
  FakeDnsServer silent("127.0.0.2", 53, steps({kHold}));
  FakeDnsServer answers("127.0.0.3", 53, steps({kAnswer20}));
  const auto r = resolverFor({"127.0.0.2", "127.0.0.3"});
  const auto start = std::chrono::steady_clock::now();
  auto out = runAwait(ctx_, r.LookupAddr("silent.test"), std::chrono::seconds(10));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(out->ok()) << out->error().message;
  EXPECT_EQ(out->value(), "127.0.0.20");
  // The lower bound shows that the resolver did wait for the silent server, for about two seconds.
  // The upper one shows that the wait happened once and was not repeated before the next server
  // was asked.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(silent.connections().size(), 1u);
  EXPECT_EQ(answers.connections(1).size(), 1u);
}

// The size and label checks come after the connection is made, so the server sees a connection in
// all rows but reads nothing in the rows with an error.
TEST_F(ResolverE2E, QueriesThatCannotBeSentAreRefusedAfterConnecting) {
  // Labels of 63 bytes; the last label sets the total. A query is 12 + name + 4 bytes.
  const auto nameForQueryOf = [](std::size_t total) {
    std::size_t nameBytes = total - 16;  // encoded name, final zero included
    std::string name;
    // Each full label takes 64 bytes, its length byte included. The loop stops when what is left
    // fits one last label and the final zero. For 65535 the name takes 65519 bytes: 1023 full
    // labels use 65472 and leave 47, so the last label has 45 letters. For 65536 it has 46.
    while (nameBytes - 1 > 64) {
      name += std::string(63, 'q') + ".";
      nameBytes -= 64;
    }
    return name + std::string(nameBytes - 2, 'r') + ".";
  };
  struct Case {
    const char* name;
    std::string host;
    std::string error;  // empty: sent and answered
  };
  // The length prefix has two bytes, so 65535 is the largest size it can announce and one byte
  // more has to be refused. An empty label and one above the DNS limit of 63 bytes cannot be
  // encoded and give the other error.
  const Case cases[] = {
      {"65535 bytes: the largest that goes out", nameForQueryOf(65535), ""},
      {"65536 bytes", nameForQueryOf(65536), "dns: message too large"},
      {"two dots in a row", "a..b.", "dns: bad rdata"},
      {"label of 64 bytes", std::string(64, 'l') + ".", "dns: bad rdata"},
  };
  // Replies carry no question, so that even the largest query gets a short answer.
  const Step bare = [](const std::string& q) {
    // Twelve bytes in all: the identifier copied from the query, the flags, and eight zero bytes
    // for the four counts.
    return DnsAction{b::frame(q.substr(0, 2) + b::u16(b::kNameError) + std::string(8, '\0'))};
  };
  const auto r = resolverFor({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDnsServer dns("127.0.0.2", 53, steps({bare}));
    auto msg = resolver::buildQuery(c.host, resolver::kTypeA);
    resolver::ExchangeSettings client;
    auto out = runAwait(ctx_, r.lookup(msg, client, "127.0.0.2:53", false));
    ASSERT_TRUE(out.has_value());
    auto conns = dns.connections(1);
    ASSERT_EQ(conns.size(), 1u);
    if (c.error.empty()) {
      EXPECT_TRUE(out->ok()) << out->error().message;
      EXPECT_TRUE(conns[0].complete);
      EXPECT_EQ(conns[0].query.size(), 65535u);
    } else {
      ASSERT_FALSE(out->ok());
      EXPECT_EQ(out->error().message, c.error);
      EXPECT_EQ(conns[0].firstRead, "") << "nothing may be written";
    }
  }
}

// Covers which record gives the address and under which key it is kept. Each row is asked twice,
// and the number of connections tells whether the second round came from the cache.
TEST_F(ResolverE2E, AddressesComeFromTheFirstARecordAndAreCachedUnderTheExactText) {
  struct Case {
    const char* host;
    std::vector<std::string> answers;
    std::string addr;
    bool cached;
  };
  const Case cases[] = {
      {"Cache.test",
       {b::cnameRecord("Cache.test", "real.test"), b::aRecord("real.test", 127, 0, 0, 31)},
       "127.0.0.31",
       true},
      {"cache.test",  // another text, another entry
       {b::aRecord("cache.test", 127, 0, 0, 32), b::aRecord("cache.test", 127, 0, 0, 33)},
       "127.0.0.32",
       true},
      {"cache.test.", {b::aRecord("other.owner", 127, 0, 0, 34)}, "127.0.0.34", true},
      {"cname-only.test", {b::cnameRecord("cname-only.test", "elsewhere.test")}, "", false},
  };
  // One resolver serves all rows, so entries of earlier rows are still there when a similar name
  // is asked.
  const auto r = resolverFor({"127.0.0.2"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const auto answers = c.answers;
    FakeDnsServer dns("127.0.0.2", 53, steps({[answers](const std::string& q) {
                        return DnsAction{b::frame(b::reply(q, b::kAnswer, answers))};
                      }}));
    // Both rounds must give the same result, whether it comes from the server or from the cache.
    for (int round = 0; round < 2; ++round) {
      auto out = runAwait(ctx_, r.LookupAddr(c.host));
      ASSERT_TRUE(out.has_value());
      ASSERT_TRUE(out->ok()) << out->error().message;
      EXPECT_EQ(out->value(), c.addr);
    }
    // A cached host costs one exchange for both rounds; an uncached one costs one per round.
    EXPECT_EQ(dns.connections(c.cached ? 1 : 2, std::chrono::milliseconds(200)).size(),
              c.cached ? 1u : 2u);
  }
}

}  // namespace
