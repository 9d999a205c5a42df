// The resolver's operations: one DNS exchange with one server (a fresh TCP connection per try,
// the identifier check and the escalation on truncated replies), and the host lookups over it.

#include "resolver/resolver.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "metrics/counters.hpp"
#include "net/connect.hpp"
#include "net/listener.hpp"
#include "resolver/address_cache.hpp"
#include "util/error_text.hpp"
#include "util/strings.hpp"

namespace resolver {
namespace {

using namespace asio::experimental::awaitable_operators;
using net::tcp;
using net::use_nothrow;

constexpr std::size_t kMaxMessage = 0xFFFF;

// Runs `op` against the step limit; empty when the limit came first, `op` being cancelled then.
template <class T>
asio::awaitable<std::optional<T>> withinStepLimit(asio::awaitable<T> op) {
  asio::steady_timer timer(co_await asio::this_coro::executor, kStepLimit);
  auto outcome = co_await (std::move(op) || timer.async_wait(use_nothrow));
  if (outcome.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(outcome));
}

util::Error timedOut(std::string text) {
  return util::Error{std::move(text), std::make_error_code(std::errc::timed_out)};
}

// Reads one reply framed by its two-byte length. A connection that ends after part of the
// announced bytes gives what did arrive; nothing at all, a length of zero or a failure give none.
asio::awaitable<std::optional<std::string>> readReply(tcp::socket& sock) {
  std::uint8_t prefix[2];
  auto [lec, ln] = co_await asio::async_read(sock, asio::buffer(prefix), use_nothrow);
  if (lec) co_return std::nullopt;
  const std::size_t length = static_cast<std::size_t>(prefix[0] << 8 | prefix[1]);
  if (length == 0) co_return std::nullopt;
  std::string bytes(length, '\0');
  auto [ec, n] = co_await asio::async_read(sock, asio::buffer(bytes), use_nothrow);
  if (ec && (ec != asio::error::eof || n == 0)) co_return std::nullopt;
  bytes.resize(n);
  co_return bytes;
}

// One try on a connection of its own, closed before this returns: the decoded reply, or the
// error that ends the exchange.
asio::awaitable<util::Result<DnsMessage>> tryOnce(const Resolver& r, DnsMessage& msg,
                                                  const std::string& server, bool edns) {
  if (edns) msg.Extra.push_back(makeOpt());
  if (!r.localEnd) co_return r.localEnd.error();
  const tcp::endpoint local = r.localEnd.value();
  std::optional<util::Result<tcp::endpoint>> remote;
  if (r.strict) {
    remote.emplace(net::numericTcpAddr(server, kServerNotNumeric));
  } else {
    remote.emplace(co_await net::resolveTcpAddr(server));
  }
  if (!*remote) co_return remote->error();
  const std::string path = net::connectionText(local, **remote);

  auto connected = co_await withinStepLimit(net::connectFrom(local, remote->value(), r.device));
  if (!connected) co_return timedOut(net::tcpErrorText("dial", path, "i/o timeout"));
  if (!connected->ok()) co_return connected->error();
  tcp::socket sock = std::move(connected->value());

  std::string framed(2, '\0');
  if (auto st = appendMessage(framed, msg); !st.ok()) co_return st.error();
  const std::size_t length = framed.size() - 2;
  if (length > kMaxMessage) co_return util::Error{std::string(kMessageTooLarge)};
  framed[0] = static_cast<char>(length >> 8);
  framed[1] = static_cast<char>(length & 0xFF);
  // Length and message in one write, so that they leave together.
  auto written =
      co_await withinStepLimit(asio::async_write(sock, asio::buffer(framed), use_nothrow));
  if (!written) co_return timedOut(net::tcpErrorText("write", path, "i/o timeout"));
  if (auto [wec, n] = *written; wec) {
    co_return util::Error{net::tcpErrorText("write", path, "write: " + util::errorText(wec)), wec};
  }

  auto bytes = co_await withinStepLimit(readReply(sock));
  asio::error_code ignored;
  sock.close(ignored);
  // The same text either way; the code tells a silent server from one that closed or failed.
  if (!bytes)
    co_return util::Error{std::string(kNoResponse), std::make_error_code(std::errc::timed_out)};
  if (!*bytes) co_return util::Error{std::string(kNoResponse)};
  auto reply = decodeMessage(**bytes);
  if (!reply) co_return util::Error{std::string(kNoResponse)};
  co_return reply;
}

// Counts one query to the server at `index`: its outcome, and the tries made again on its
// truncated replies. Exchanges run on the loop of the lookup's caller, so this is that loop's
// block.
void countQuery(std::size_t index, const util::Result<DnsMessage>& reply, int escalations) {
  using metrics::DnsOutcome;
  if (!metrics::enabled()) return;
  if (escalations > 0)
    metrics::count(metrics::slot::dns(index, DnsOutcome::Truncated), escalations);
  DnsOutcome outcome = DnsOutcome::Other;
  if (reply) {
    switch (reply->Rcode) {
      case 0:
        outcome = DnsOutcome::Answer;
        break;
      case kRcodeNameError:
        outcome = DnsOutcome::NxDomain;
        break;
      case kRcodeServerFailure:
        outcome = DnsOutcome::ServFail;
        break;
      default:
        break;
    }
  } else if (reply.error().code == std::errc::timed_out) {
    outcome = DnsOutcome::Timeout;
  } else if (reply.error().code) {
    // The operating system's error: the connection could not be made, or broke.
    outcome = DnsOutcome::ConnectFailure;
  }
  metrics::count(metrics::slot::dns(index, outcome));
}

}  // namespace

asio::awaitable<util::Result<DnsMessage>> Resolver::lookup(DnsMessage& msg,
                                                           ExchangeSettings& client,
                                                           std::string server, bool edns) const {
  // At most three tries: plain, with an OPT record, then once more with the marker set; a
  // truncated reply after that ends the exchange.
  for (;;) {
    auto reply = co_await tryOnce(*this, msg, server, edns);
    if (!reply) co_return reply.error();
    if (reply->Id != msg.Id) {
      co_return util::Error{
          util::fill(kIdMismatch, {std::to_string(msg.Id), std::to_string(reply->Id)})};
    }
    if (!reply->Truncated) co_return reply;
    if (client.Net == "tcp") co_return util::Error{std::string(kTruncatedOnTcp)};
    ++client.escalations;
    if (edns) client.Net = "tcp";
    edns = !edns;
  }
}

asio::awaitable<util::Result<DnsMessage>> Resolver::Lookup(std::uint16_t qType,
                                                           std::string name) const {
  if (name.empty() || name.back() != '.') name += '.';
  ExchangeSettings client;
  DnsMessage msg = buildQuery(name, qType, queryId());
  std::string port(1, ':');
  port += std::to_string(dnsPort);
  // One server after another, never in parallel; a server's failure is not reported.
  for (std::size_t i = 0; i < Servers.size(); ++i) {
    const int escalated = client.escalations;
    auto reply = co_await lookup(msg, client, Servers[i] + port, false);
    countQuery(i, reply, client.escalations - escalated);
    if (reply && !(strict && asksNextServer(reply->Rcode))) co_return reply;
    if (!reply && net::outOfDescriptors(reply.error().code)) co_return reply.error();
  }
  co_return util::Error{util::fill(kNoServerResponded, {name})};
}

bool asksNextServer(int rcode) { return rcode == kRcodeServerFailure || rcode == kRcodeRefused; }

namespace {

std::string dotted(const ResourceRecord& rr) {
  return std::to_string(rr.A[0]) + "." + std::to_string(rr.A[1]) + "." + std::to_string(rr.A[2]) +
         "." + std::to_string(rr.A[3]);
}

using Complete = net::SingleFlight<SharedAnswer>::Complete;

// Hands the waiters an error when the lookup's frame is destroyed before it ended (its loop
// stopped), so that no later caller waits for a lookup that nobody runs.
struct CompleteOnce {
  Complete done;
  std::string hostname;
  bool fired = false;
  void operator()(SharedAnswer answer) {
    fired = true;
    done(std::move(answer));
  }
  ~CompleteOnce() {
    if (!fired) done(util::Error{util::fill(kLookupAbandoned, {hostname})});
  }
};

// The one Lookup of `hostname` that its waiters share; the addresses found are cached before the
// waiters hear of them, so that a caller arriving after finds them there.
asio::awaitable<void> sharedLookup(Resolver r, std::string hostname, Complete done) {
  CompleteOnce once{std::move(done), hostname};
  // A caller that missed the cache just before the previous lookup of this name stored its answer
  // and ended starts a lookup of its own: the answer is there now.
  if (r.expiring) {
    if (auto cached = r.expiring->find(hostname)) {
      once(std::move(*cached));
      co_return;
    }
  } else if (auto cached = dnsCaches.find(hostname)) {
    once(std::vector<std::string>{std::move(*cached)});
    co_return;
  }
  auto reply = co_await r.Lookup(kTypeA, hostname);
  if (!reply) {
    once(reply.error());
    co_return;
  }
  std::vector<std::string> addrs;
  std::uint32_t ttl = 0;
  for (const auto& rr : reply->Answer) {
    if (rr.Rrtype != kTypeA) continue;
    ttl = addrs.empty() ? rr.Ttl : std::min(ttl, rr.Ttl);
    if (!r.expiring) {
      addrs.push_back(dotted(rr));
      break;
    }
    if (addrs.size() < kMaxAddressesPerName) addrs.push_back(dotted(rr));
  }
  if (!addrs.empty()) {
    if (r.expiring) {
      r.expiring->store(hostname, addrs, clampTtl(ttl));
    } else {
      dnsCaches.store(hostname, addrs.front());
    }
  }
  once(std::move(addrs));
}

}  // namespace

asio::awaitable<SharedAnswer> Resolver::sharedAddrs(std::string hostname) const {
  auto ex = co_await asio::this_coro::executor;
  auto start = [ex, r = *this, hostname](Complete done) {
    asio::co_spawn(ex, sharedLookup(r, hostname, std::move(done)), net::logEscaped("DNS lookup"));
  };
  auto got = co_await flights->wait(hostname, std::move(start));
  if (got.value) co_return std::move(*got.value);
  co_return util::Error{util::fill(kLookupAbandoned, {hostname}), asio::error::operation_aborted};
}

asio::awaitable<util::Result<std::string>> Resolver::LookupAddr(std::string hostname) const {
  if (auto cached = dnsCaches.find(hostname)) {
    metrics::count(metrics::Event::DnsCacheHit);
    co_return std::move(*cached);
  }
  metrics::count(metrics::Event::DnsCacheMiss);
  auto addrs = co_await sharedAddrs(std::move(hostname));
  if (!addrs) co_return addrs.error();
  if (addrs->empty()) co_return std::string();
  co_return std::move(addrs->front());
}

asio::awaitable<util::Result<std::vector<std::string>>> Resolver::LookupAddrs(
    std::string hostname) const {
  if (!expiring) {
    std::vector<std::string> addrs;
    auto one = co_await LookupAddr(hostname);
    if (!one) co_return one.error();
    if (!one->empty()) addrs.push_back(std::move(one.value()));
    co_return addrs;
  }
  if (auto cached = expiring->find(hostname)) {
    metrics::count(metrics::Event::DnsCacheHit);
    co_return std::move(*cached);
  }
  metrics::count(metrics::Event::DnsCacheMiss);
  co_return co_await sharedAddrs(std::move(hostname));
}

}  // namespace resolver
