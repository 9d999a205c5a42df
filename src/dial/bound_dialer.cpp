#include "dial/bound_dialer.hpp"

#include <string_view>

#include "net/connect.hpp"
#include "util/strings.hpp"

namespace dial {
namespace {

using net::tcp;

constexpr std::string_view kUnknownNetwork = "dial %s: unknown network %s";

bool isIPv4Literal(const std::string& host) {
  asio::error_code ec;
  asio::ip::make_address_v4(host, ec);
  return !ec;
}

asio::awaitable<util::Result<tcp::socket>> dialBound(std::shared_ptr<const resolver::Resolver> r,
                                                     std::string outgoing, std::string network,
                                                     std::string addr) {
  if (network != "tcp") {
    co_return util::Error{util::fill(kUnknownNetwork, {network, network}),
                          std::make_error_code(std::errc::address_family_not_supported)};
  }
  auto local = co_await net::resolveTcpAddr(outgoing + ":0");
  if (!local) co_return local.error();

  // The host is the text before the first ":" and the port the one after it, as the transport
  // and the tunnel write them; a bracketed IPv6 target thus looks up "[" and ends in the fallback.
  const std::size_t colon = addr.find(':');
  const std::string host = addr.substr(0, colon);
  std::string port;
  if (colon != std::string::npos) {
    port = addr.substr(colon + 1, addr.find(':', colon + 1) - colon - 1);
  }

  std::string found;
  // A numeric address needs no query: asking would only leak it to the servers and cost an
  // exchange per connection. A target without a port is left to the fallback to refuse.
  if (!isIPv4Literal(host) && colon != std::string::npos) {
    auto looked = co_await r->LookupAddr(host);
    if (looked) found = std::move(looked.value());
  }
  // A named string: GCC 12 destroys the temporaries of a conditional inside co_await twice.
  const std::string target = found.empty() ? addr : found + ":" + port;
  auto remote = co_await net::resolveTcpAddr(target);
  if (!remote) co_return remote.error();
  co_return co_await net::connectFrom(*local, *remote);
}

}  // namespace

net::DialFunc boundDialer(std::shared_ptr<const resolver::Resolver> r, std::string outgoing) {
  return [r = std::move(r), outgoing = std::move(outgoing)](std::string network, std::string addr) {
    return dialBound(r, outgoing, std::move(network), std::move(addr));
  };
}

}  // namespace dial
