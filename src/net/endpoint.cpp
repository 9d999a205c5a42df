/*
 * Splits, completes and builds address texts by looking at colons and brackets alone, without
 * checking that a host is valid. Functions that return or fill views point into the caller's text,
 * which must outlive them. Most split at the last colon, so that IPv6 hosts stay whole, but
 * splitAtColons starts from the first.
 */
#include "net/endpoint.hpp"

#include "util/strings.hpp"

namespace net {

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return host + ":" + std::to_string(ep.port());
}

// "[::1]:80" gives "::1" and "80". When a bracket is wrong, `host` and `port` have already been
// written, so they mean something only after true.
bool splitHostPort(std::string_view addr, std::string_view& host, std::string_view& port) {
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of("[]") != std::string_view::npos) {
    return false;
  }
  return true;
}

// The colons in "[::1]" come before the bracket and do not count. An IPv6 host needs its brackets
// here, as a bare "::1" would seem to carry a port.
bool hasPort(std::string_view hostPort) {
  const auto colon = hostPort.rfind(':');
  const auto bracket = hostPort.rfind(']');
  return colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
}

std::string_view withoutPort(std::string_view hostPort) {
  return hasPort(hostPort) ? hostPort.substr(0, hostPort.rfind(':')) : hostPort;
}

std::string hostOf(std::string_view hostPort) {
  std::string_view host = withoutPort(hostPort);
  // The size test also keeps front() and back() off an empty host, such as the one in ":80".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

std::string_view defaultPort(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }

std::string withDefaultPort(std::string_view scheme, std::string_view host) {
  std::string addr(host);
  if (!hasPort(host)) {
    addr += ':';
    addr += defaultPort(scheme);
  }
  return addr;
}

bool endsWithPort(std::string_view target) {
  std::size_t digits = 0;
  while (digits < target.size() && target[target.size() - 1 - digits] >= '0' &&
         target[target.size() - 1 - digits] <= '9') {
    ++digits;
  }
  // A text of digits alone, such as "8080", has no place left for the colon and gives false.
  return digits > 0 && digits < target.size() && target[target.size() - 1 - digits] == ':';
}

// Callers cannot tell a written port 0 from a missing or unreadable one.
std::uint16_t portOf(std::string_view address) {
  const auto colon = address.rfind(':');
  std::uint64_t port = 0;
  if (colon == std::string_view::npos || !util::parseDecimal(address.substr(colon + 1), port) ||
      port > 65535) {
    return 0;
  }
  return static_cast<std::uint16_t>(port);
}

bool splitAtColons(std::string_view addr, std::string_view& host, std::string_view& port) {
  const auto colon = addr.find(':');
  if (colon == std::string_view::npos) {
    host = addr;
    port = {};
    return false;
  }
  host = addr.substr(0, colon);
  const auto rest = addr.substr(colon + 1);
  // Anything after a second colon is dropped: "a:1:2" gives "a" and "1".
  port = rest.substr(0, rest.find(':'));
  return true;
}

std::string connectionText(std::string_view local, std::string_view remote) {
  std::string text;
  text.reserve(local.size() + 2 + remote.size());
  text += local;
  text += "->";
  text += remote;
  return text;
}

std::string connectionText(const tcp::endpoint& local, const tcp::endpoint& remote) {
  return connectionText(endpointText(local), endpointText(remote));
}

std::string tcpErrorText(std::string_view op, std::string_view where, std::string_view reason) {
  std::string text;
  // The 5 and 2 are the lengths of " tcp " and ": ", so the text is built in one allocation.
  text.reserve(op.size() + 5 + where.size() + 2 + reason.size());
  text += op;
  text += " tcp ";
  text += where;
  text += ": ";
  text += reason;
  return text;
}

}  // namespace net
