/*
 * Decides from environment variables which upstream proxy, if any, carries traffic. Tunnels and
 * plain requests take separate paths: tunnelUpstream reads HTTPS_PROXY and consults no exemption
 * list, while chooseUpstream reads HTTP_PROXY, asks exemptFromUpstream about the destination and
 * hands the parsed URL to describe. Nothing is cached here, so each call sees what its EnvReader
 * returns at that moment.
 */
#include "upstream/upstream.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <vector>

#include "net/asio.hpp"
#include "net/connect.hpp"
#include "util/strings.hpp"

namespace upstream {
namespace {

// Works on the text alone: a name is not resolved, so apart from "localhost" just address literals
// can count as loopback.
bool isLoopback(std::string_view host) {
  if (host == "localhost") return true;
  asio::error_code ec;
  auto ip = asio::ip::make_address(std::string(host), ec);
  return !ec && ip.is_loopback();
}

// Whether a user-written value names an http-family upstream by its scheme.
bool httpFamily(const http::Url& u) { return u.scheme.rfind("http", 0) == 0; }

PlainUpstream describe(http::Url url) {
  PlainUpstream up;
  up.tls = url.scheme == "https";
  if (net::hasPort(url.host)) {
    up.address = url.host;
  } else {
    up.address = url.host + ":";
    if (url.scheme == "http") up.address += "80";
    if (url.scheme == "https") up.address += "443";
  }
  if (url.hasUser) up.credentials = basicCredentials(url.username, url.password);
  up.printed = http::urlText(url);
  // The password stays in, so two values that differ in nothing else still give different
  // connection keys.
  up.identity = url.scheme + "://" + (url.hasUser ? url.username : "") +
                (url.hasPassword ? ":" + url.password : "") + (url.hasUser ? "@" : "") + url.host +
                http::escapePath(url.path);
  // The move comes last because every field above is built from `url`.
  up.url = std::move(url);
  return up;
}

}  // namespace

std::string envValue(const EnvReader& env, std::string_view upperName) {
  std::string v = env(std::string(upperName));
  if (!v.empty()) return v;
  return env(util::toLower(upperName));
}

TunnelUpstream tunnelUpstream(const EnvReader& env) {
  // The kind starts as None, so each early return below means "connect directly".
  TunnelUpstream up;
  const std::string value = envValue(env, "HTTPS_PROXY");
  if (value.empty()) return up;
  auto url = http::parseUrl(value);
  if (!url.ok()) return up;
  if (url->scheme.empty() || url->scheme == "http") {
    up.kind = UpstreamKind::Plain;
  } else if (url->scheme == "https") {
    up.kind = UpstreamKind::Tls;
  } else {
    return up;
  }
  // Taking just the host is what drops user information and path.
  up.address = url->host;
  // Any colon counts here: a bracketed IPv6 address without a port stays as it is.
  if (up.address.find(':') == std::string::npos) {
    up.address += up.kind == UpstreamKind::Tls ? ":443" : ":80";
  }
  return up;
}

bool exemptFromUpstream(std::string_view destAddress, std::string_view noProxy) {
  std::string_view host, port;
  // An address that cannot be split has no host to compare with the list, so it goes direct.
  if (!net::splitHostPort(destAddress, host, port)) return true;
  if (isLoopback(host)) return true;
  if (noProxy == "*") return true;
  const std::string lowered = util::toLower(util::trim(destAddress));
  const std::string_view a = net::withoutPort(lowered);
  std::size_t start = 0;
  while (start <= noProxy.size()) {
    auto comma = noProxy.find(',', start);
    std::string_view raw = noProxy.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Without a further comma, start moves past the end and stops the loop: for "a,b" (size 3) it
    // runs 0, 2, 4.
    start = comma == std::string_view::npos ? noProxy.size() + 1 : comma + 1;
    const std::string entryText = util::toLower(util::trim(raw));
    if (entryText.empty()) continue;
    const std::string_view entry = net::withoutPort(entryText);
    if (entry.empty()) continue;
    if (a == entry) return true;
    if (entry.front() == '.') {
      if (a.size() >= entry.size() && a.substr(a.size() - entry.size()) == entry) return true;
      // ".example.com" also covers "example.com" itself, which is shorter than the entry and fails
      // the suffix test.
      if (a == entry.substr(1)) return true;
    } else if (a.size() > entry.size() && a.substr(a.size() - entry.size()) == entry &&
               a[a.size() - entry.size() - 1] == '.') {
      // The byte before the suffix has to be a dot: for entry "example.com", "api.example.com" has
      // '.' at index 3 and matches, while "myexample.com" has 'y' at index 1 and does not.
      return true;
    }
  }
  return false;
}

util::Result<std::optional<PlainUpstream>> chooseUpstream(std::string_view destAddress,
                                                          const EnvReader& env) {
  using Choice = util::Result<std::optional<PlainUpstream>>;
  const std::string value = envValue(env, "HTTP_PROXY");
  if (value.empty()) return Choice(std::nullopt);
  if (exemptFromUpstream(destAddress, envValue(env, "NO_PROXY"))) return Choice(std::nullopt);
  auto first = http::parseUrl(value);
  if (first.ok() && httpFamily(*first)) return Choice(describe(std::move(first.value())));
  auto second = http::parseUrl("http://" + value);
  if (second.ok()) return Choice(describe(std::move(second.value())));
  // The error reports the first parse, because its message concerns the text the user wrote, not
  // the prefixed one.
  if (!first.ok()) {
    return Choice(
        util::Error{util::fill(kInvalidProxyAddress, {util::quote(value), first.error().message})});
  }
  return Choice(describe(std::move(first.value())));
}

std::string basicCredentials(std::string_view user, std::string_view password) {
  std::string plain(user);
  plain += ':';
  plain += password;
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a NUL:
  // "user:pass" has 9 bytes and needs 12 + 1. The returned count leaves the NUL out.
  std::vector<unsigned char> out(4 * ((plain.size() + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(plain.data()),
                                static_cast<int>(plain.size()));
  return "Basic " +
         std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
}

}  // namespace upstream
