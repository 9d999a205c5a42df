#include "resolver/resolver.hpp"

#include "resolver/address_cache.hpp"
#include "util/strings.hpp"

namespace resolver {

asio::awaitable<util::Result<DnsMessage>> Resolver::Lookup(std::uint16_t qType,
                                                           std::string name) const {
  if (name.empty() || name.back() != '.') name += '.';
  ExchangeSettings client;
  DnsMessage msg = buildQuery(name, qType, queryId());
  std::string port(1, ':');
  port += std::to_string(dnsPort);
  // One server after another, never in parallel; a server's failure is not reported.
  for (const std::string& server : Servers) {
    auto reply = co_await lookup(msg, client, server + port, false);
    if (reply) co_return reply;
  }
  co_return util::Error{util::fill(kNoServerResponded, {name})};
}

asio::awaitable<util::Result<std::string>> Resolver::LookupAddr(std::string hostname) const {
  if (auto cached = dnsCaches.find(hostname)) co_return std::move(*cached);
  auto reply = co_await Lookup(kTypeA, hostname);
  if (!reply) co_return reply.error();
  for (const auto& rr : reply->Answer) {
    if (rr.Rrtype != kTypeA) continue;
    std::string addr = std::to_string(rr.A[0]) + "." + std::to_string(rr.A[1]) + "." +
                       std::to_string(rr.A[2]) + "." + std::to_string(rr.A[3]);
    dnsCaches.store(hostname, addr);
    co_return addr;
  }
  co_return std::string();
}

}  // namespace resolver
