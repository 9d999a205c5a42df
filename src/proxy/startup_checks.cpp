/*
 * Judges start-up input from its text alone, plus the lists of listening endpoints and held
 * addresses. upstreamLoop turns each upstream's host into candidate addresses and asks whether one
 * of them, with the upstream's port, reaches a listening socket; the first match is returned.
 * startupWarnings gathers its lines in one vector that the helpers append to, so the order of the
 * calls is the order of the output. Both look at the plain upstream with NO_PROXY hidden, so that
 * an exemption cannot mask a loop or a bad value.
 */
#include "proxy/startup_checks.hpp"

#include <algorithm>
#include <utility>

#include "config/settings.hpp"
#include "net/connect.hpp"
#include "util/strings.hpp"

namespace proxy {
namespace {

constexpr std::string_view kTunnelVariable = "HTTPS_PROXY";
constexpr std::string_view kPlainVariable = "HTTP_PROXY";
constexpr std::string_view kExemptVariable = "NO_PROXY";

// The name of the variable that envValue reads for `upperName`.
std::string usedName(const util::EnvReader& env, std::string_view upperName) {
  // An upper-case variable that is set but empty counts as unset, so the lower-case name is given
  // then, even if that one is empty too.
  if (!env(std::string(upperName)).empty()) return std::string(upperName);
  return util::toLower(upperName);
}

// The plain upstream as chosen for a destination that NO_PROXY cannot exempt, so that it shows.
util::Result<std::optional<upstream::PlainUpstream>> plainUpstream(const util::EnvReader& env) {
  // Both spellings are blanked, since either could carry the exemptions. The lambda refers to
  // `env` and must not outlive it.
  util::EnvReader withoutExemptions = [&env](const std::string& name) {
    return name == "NO_PROXY" || name == "no_proxy" ? std::string() : env(name);
  };
  return upstream::chooseUpstream("upstream.check:80", withoutExemptions);
}

// The addresses an upstream host written as `host` stands for, as far as they can be told
// without asking anyone.
std::vector<asio::ip::address> addressesOf(std::string_view host, std::string_view listenHost,
                                           const net::OwnEndpoints& own) {
  // Brackets belong to the host:port notation, not to the address: "[::1]" has to become "::1"
  // before it parses.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  asio::error_code ec;
  const auto ip = asio::ip::make_address(std::string(host), ec);
  if (!ec) return {ip};
  const std::string lowered = util::toLower(host);
  if (lowered == "localhost") {
    return {asio::ip::address_v4::loopback(), asio::ip::address_v6::loopback()};
  }
  std::vector<asio::ip::address> out;
  // The listen host's own name stands for the addresses of the listening sockets, so no look-up is
  // needed. Any other name leaves the list empty, which namesSelf takes as no match.
  if (!listenHost.empty() && lowered == util::toLower(listenHost)) {
    for (const auto& ep : own.listening()) out.push_back(ep.address());
  }
  return out;
}

// An address whose port is missing, not decimal or above 65535 matches no socket and gives false.
bool namesSelf(const std::string& address, std::string_view listenHost,
               const net::OwnEndpoints& own) {
  // The last colon is the one before the port: "[::1]:8080" splits into "[::1]" and "8080".
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  std::uint64_t port = 0;
  // The range must be checked before the cast below, which would turn 65537 into port 1.
  if (!util::parseDecimal(std::string_view(address).substr(colon + 1), port) || port > 65535) {
    return false;
  }
  for (const auto& ip : addressesOf(std::string_view(address).substr(0, colon), listenHost, own)) {
    if (own.reaches(net::tcp::endpoint(ip, static_cast<unsigned short>(port)))) return true;
  }
  return false;
}

// Whether a host:port text has both parts.
bool hasHostAndPort(const std::string& address) {
  const auto colon = address.rfind(':');
  // ":3128" fails because its colon comes first, "proxy:" because its colon comes last.
  return colon != std::string::npos && colon > 0 && colon + 1 < address.size();
}

void warnOutgoing(const std::string& outgoing, const net::OwnEndpoints::AddressLister& lister,
                  std::vector<std::string>& out) {
  asio::error_code ec;
  const auto ip = asio::ip::make_address_v4(outgoing, ec);
  if (ec) {
    out.push_back(util::fill(kWarnOutgoingNotIPv4, {util::quote(outgoing)}));
    return;
  }
  if (ip.is_loopback() || ip.is_unspecified()) return;
  auto held = lister();
  // A table that cannot be read says nothing about the address.
  if (!held.ok()) return;
  if (std::find(held->begin(), held->end(), ip) == held->end()) {
    out.push_back(util::fill(kWarnOutgoingNotHeld, {outgoing}));
  }
}

void warnUpstreams(const util::EnvReader& env, std::vector<std::string>& out) {
  for (std::string_view upper : {kTunnelVariable, kPlainVariable, kExemptVariable}) {
    const std::string lower = util::toLower(upper);
    const std::string upperValue = env(std::string(upper));
    const std::string lowerValue = env(lower);
    // Two equal values give no line, as it makes no difference which one is read.
    if (!upperValue.empty() && !lowerValue.empty() && upperValue != lowerValue) {
      out.push_back(util::fill(kWarnShadowed, {lower, upper}));
    }
  }

  const std::string tunnelName = usedName(env, kTunnelVariable);
  if (!upstream::envValue(env, kTunnelVariable).empty()) {
    const upstream::TunnelUpstream tunnel = upstream::tunnelUpstream(env);
    // Only the variable's name goes into this line, because the raw value may hold a user name and
    // password.
    if (tunnel.kind == upstream::UpstreamKind::None) {
      out.push_back(util::fill(kWarnTunnelUpstreamUnused, {tunnelName}));
    } else if (!hasHostAndPort(tunnel.address)) {
      out.push_back(util::fill(kWarnUpstreamNoPort, {tunnelName, util::quote(tunnel.address)}));
    }
  }

  const std::string plainName = usedName(env, kPlainVariable);
  if (!upstream::envValue(env, kPlainVariable).empty()) {
    auto plain = plainUpstream(env);
    // The tests form one chain, so HTTP_PROXY gets at most one line here, and the exemption is
    // mentioned only for a value that passed the tests before it.
    if (!plain.ok()) {
      out.push_back(util::fill(kWarnPlainUpstreamInvalid, {plainName}));
    } else if (plain.value() && !hasHostAndPort(plain.value()->address)) {
      out.push_back(
          util::fill(kWarnUpstreamNoPort, {plainName, util::quote(plain.value()->address)}));
    } else if (util::trim(upstream::envValue(env, kExemptVariable)) == "*") {
      out.push_back(
          util::fill(kWarnPlainUpstreamExempt, {plainName, usedName(env, kExemptVariable)}));
    }
  }
}

}  // namespace

std::optional<std::string> upstreamLoop(const util::EnvReader& env, const net::OwnEndpoints& own,
                                        std::string_view listenHost) {
  const upstream::TunnelUpstream tunnel = upstream::tunnelUpstream(env);
  if (tunnel.kind != upstream::UpstreamKind::None && namesSelf(tunnel.address, listenHost, own)) {
    return util::fill(kUpstreamIsSelf, {usedName(env, kTunnelVariable), tunnel.address});
  }
  auto plain = plainUpstream(env);
  // A value that does not parse is no loop; startupWarnings reports it instead.
  if (plain.ok() && plain.value() && namesSelf(plain.value()->address, listenHost, own)) {
    return util::fill(kUpstreamIsSelf, {usedName(env, kPlainVariable), plain.value()->address});
  }
  return std::nullopt;
}

std::vector<std::string> startupWarnings(const StartupFacts& facts, const util::EnvReader& env,
                                         const net::OwnEndpoints::AddressLister& lister) {
  std::vector<std::string> out;
  warnOutgoing(facts.outgoing, lister, out);
  for (const std::string& server : facts.dnsServers) {
    asio::error_code ec;
    asio::ip::make_address_v4(server, ec);
    // An empty entry fails to parse as well and gets its line.
    if (ec) out.push_back(util::fill(kWarnDnsEntry, {util::quote(server)}));
  }
  for (const std::string& name : config::unknownSettings(facts.envNames)) {
    out.push_back(util::fill(kWarnUnknownSetting, {name}));
  }
  warnUpstreams(env, out);
  return out;
}

}  // namespace proxy
