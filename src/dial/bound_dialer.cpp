#include "dial/bound_dialer.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "metrics/counters.hpp"
#include "net/connect.hpp"
#include "net/listener.hpp"
#include "util/strings.hpp"

namespace dial {
namespace {

using namespace asio::experimental::awaitable_operators;
using net::tcp;
using net::use_nothrow;

constexpr std::string_view kUnknownNetwork = "dial %s: unknown network %s";
constexpr std::string_view kIPv6Target =
    "dial tcp %s: IPv6 destinations are not supported: the outgoing address is IPv4";

bool isIPv4Literal(const std::string& host) {
  asio::error_code ec;
  asio::ip::make_address_v4(host, ec);
  return !ec;
}

// Whether a failed connect says only that this one address is dead, so that another address of
// the same name is worth a try. The system's errors come in Asio's category, the time-out of
// connectWithin in the generic one.
bool triesNextAddress(const std::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::timed_out ||
         ec == std::errc::timed_out;
}

// One connect, raced against `limit` when that is not zero; the connect is cancelled (its socket
// closed) when the limit comes first.
asio::awaitable<util::Result<tcp::socket>> connectWithin(tcp::endpoint local, tcp::endpoint remote,
                                                         std::string device,
                                                         std::chrono::milliseconds limit) {
  if (limit.count() <= 0) co_return co_await net::connectFrom(local, remote, std::move(device));
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (net::connectFrom(local, remote, std::move(device)) ||
                           timer.async_wait(use_nothrow));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return util::Error{
      net::tcpErrorText("dial", net::connectionText(local, remote), "i/o timeout"),
      std::make_error_code(std::errc::timed_out)};
}

// What a dial function keeps for the life of the process.
struct Dialing {
  std::shared_ptr<const resolver::Resolver> r;
  util::Result<tcp::endpoint> local;  // the outgoing address with port 0, or why it is not one
  DialOptions opts;
};

asio::awaitable<util::Result<tcp::socket>> dialBound(std::shared_ptr<const Dialing> dialing,
                                                     std::string network, std::string addr) {
  if (network != "tcp") {
    co_return util::Error{util::fill(kUnknownNetwork, {network, network}),
                          std::make_error_code(std::errc::address_family_not_supported)};
  }
  // A bracketed host is an IPv6 literal: no IPv4 socket reaches it, and its text is no name to
  // ask the DNS servers about.
  if (!addr.empty() && addr.front() == '[') {
    co_return util::Error{util::fill(kIPv6Target, {addr}),
                          std::make_error_code(std::errc::address_family_not_supported)};
  }
  if (!dialing->local) co_return dialing->local.error();
  const tcp::endpoint* local = &dialing->local.value();
  const resolver::Resolver* r = dialing->r.get();
  const DialOptions* opts = &dialing->opts;

  std::string_view hostPart, portPart;
  const bool hasPort = net::splitAtColons(addr, hostPart, portPart);
  const std::string host(hostPart);
  const std::string port(portPart);

  std::vector<std::string> found;
  // A numeric address needs no query: asking would only leak it to the servers and cost an
  // exchange per connection. A target without a port is left to the fallback to refuse.
  if (!isIPv4Literal(host) && hasPort) {
    auto looked = co_await r->LookupAddrs(host);
    if (looked) {
      found = std::move(looked.value());
    } else if (net::outOfDescriptors(looked.error().code)) {
      // The system's resolver would need a socket too, and would report the name as unknown.
      co_return util::Error{"lookup " + host + ": " + looked.error().message, looked.error().code};
    }
  }
  std::vector<std::string> targets;
  for (const std::string& a : found) {
    if (targets.size() == kMaxAddressesTried) break;
    targets.push_back(a + ":" + port);
  }
  if (targets.empty() && opts->strict && opts->hosts && hasPort) {
    if (auto listed = opts->hosts->addressV4(host)) targets.push_back(*listed + ":" + port);
  }
  if (targets.empty()) {
    // A name that nobody here resolved goes to the operating system's resolver.
    if (!opts->strict && hasPort && !isIPv4Literal(host)) {
      metrics::count(metrics::Event::SystemFallback);
    }
    targets.push_back(addr);
  }

  const bool checked =
      !opts->deny.empty() &&
      std::find(opts->denyExempt.begin(), opts->denyExempt.end(), addr) == opts->denyExempt.end();
  std::optional<util::Error> failure;
  for (const std::string& target : targets) {
    std::optional<util::Result<tcp::endpoint>> remote;
    if (opts->strict) {
      // Only numbers are taken now: a name here is one that nobody allowed to be asked knows.
      remote.emplace(net::numericTcpAddr(target, kUnknownName));
    } else {
      remote.emplace(co_await net::resolveTcpAddr(target));
    }
    if (!*remote) co_return remote->error();
    if (opts->own && opts->own->reaches(remote->value())) {
      const std::string path =
          net::endpointText(*local) + "->" + net::endpointText(remote->value());
      // The proxy would serve its own request, and dial itself again, until descriptors run out.
      if (!failure) {
        failure = util::Error{util::fill(kForwardingLoop, {path}),
                              std::make_error_code(std::errc::too_many_symbolic_link_levels)};
      }
      continue;
    }
    if (checked && net::anyContains(opts->deny, remote->value().address())) {
      const std::string path = net::connectionText(*local, remote->value());
      // A denied address ends nothing: another address of the name may be allowed.
      if (!failure) failure = util::Error{util::fill(kDenied, {path}), net::destinationDenied()};
      continue;
    }
    auto conn = co_await connectWithin(*local, remote->value(), opts->device, opts->connectTimeout);
    if (conn) co_return conn;
    failure = std::move(conn.error());
    if (!triesNextAddress(failure->code)) break;
  }
  co_return std::move(*failure);
}

}  // namespace

net::DialFunc boundDialer(std::shared_ptr<const resolver::Resolver> r, std::string outgoing,
                          DialOptions opts) {
  // Strict: nobody may be asked what the outgoing address means; it must be a number.
  auto local = net::formLocalEnd(outgoing, opts.strict, kUnknownName);
  auto shared =
      std::make_shared<const Dialing>(Dialing{std::move(r), std::move(local), std::move(opts)});
  return [shared](std::string network, std::string addr) {
    return dialBound(shared, std::move(network), std::move(addr));
  };
}

}  // namespace dial
