#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/url.hpp"
#include "util/env.hpp"
#include "util/result.hpp"

namespace upstream {

using util::EnvReader;
using util::processEnv;

/// The value of `upperName`, or of the same name in lower case when that is unset or empty.
std::string envValue(const EnvReader& env, std::string_view upperName);

/// How a tunnel reaches its target: directly, or through an upstream proxy spoken to in plain
/// HTTP or inside TLS.
enum class UpstreamKind { None, Plain, Tls };

/// The upstream for tunnels, read once from HTTPS_PROXY (or https_proxy).
struct TunnelUpstream {
  UpstreamKind kind = UpstreamKind::None;
  std::string address;  ///< host:port; ":80"/":443" appended when the host holds no ":" at all
};

/// Reads the tunnel upstream from the environment. An unparsable value or a scheme other than
/// none, "http" and "https" gives kind None, silently. User information is dropped.
TunnelUpstream tunnelUpstream(const EnvReader& env);

/// True when a plain request for `destAddress` (host:port) goes direct whatever HTTP_PROXY says:
/// an address that does not split into host and port, localhost, a loopback address, or a match
/// in the comma-separated `noProxy` list ("*" alone; entries with a leading dot match the domain
/// and names below it; entries without match the name and names below it; ports are ignored).
bool exemptFromUpstream(std::string_view destAddress, std::string_view noProxy);

/// The upstream a plain request travels through.
struct PlainUpstream {
  http::Url url;            ///< as parsed, scheme lower-cased
  std::string address;      ///< host:port to dial
  bool tls = false;         ///< scheme "https": spoken to inside verified TLS
  std::string credentials;  ///< "Basic ..." when the URL has user information, else ""
  std::string printed;      ///< the URL as shown in error texts, never with the password
  std::string identity;     ///< the whole URL, password included: part of connection keys
};

/// Error text of an upstream value that does not parse (value quoted, then the parse error).
inline constexpr std::string_view kInvalidProxyAddress = "invalid proxy address %q: %v";
/// Error text of an upstream that cannot be reached (printed URL, then the dial error).
inline constexpr std::string_view kProxyConnectError = "http: error connecting to proxy %s: %v";

/// Chooses the upstream for a plain request to `destAddress` (host:port): none (direct) when
/// HTTP_PROXY and http_proxy are empty or the destination is exempt (NO_PROXY, no_proxy), else
/// the upstream URL, or the kInvalidProxyAddress error. Reads the environment on every call.
util::Result<std::optional<PlainUpstream>> chooseUpstream(std::string_view destAddress,
                                                          const EnvReader& env);

/// "Basic " and the Base64 of "user:password" (no password bytes when none was given).
std::string basicCredentials(std::string_view user, std::string_view password);

}  // namespace upstream
