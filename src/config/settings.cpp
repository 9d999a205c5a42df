/*
 * Turns environment variables into one Settings value, or into an error that stops at the first
 * bad one. Each reader fetches its text through the given env function, checks form and range, and
 * returns either a value or an error built by invalid, which quotes the text as it was set.
 * readSettings calls them in a fixed order and returns on failure, so a caller never gets a
 * half-filled Settings. unknownSettings covers the opposite case, names with the right prefix that
 * no reader would look at.
 */
#include "config/settings.hpp"

#include <algorithm>
#include <iterator>
#include <string>

#include "net/endpoint.hpp"
#include "net/sockets.hpp"
#include "util/strings.hpp"

namespace config {
namespace {

constexpr std::string_view kInvalid = "invalid %s %s: %s";

util::Error invalid(std::string_view name, std::string_view value, std::string_view why) {
  return util::Error{util::fill(kInvalid, {name, util::quote(value), why})};
}

// "1" switches a behaviour on; unset, empty or "0" leaves it off.
util::Result<bool> readSwitch(const util::EnvReader& env, std::string_view name) {
  const std::string v = env(std::string(name));
  if (v.empty() || v == "0") return false;
  if (v == "1") return true;
  return invalid(name, v, "want 1 or 0");
}

// One bad entry refuses the whole list. Blanks around entries are trimmed, so "443, 8443" gives
// 443 and 8443.
util::Result<std::vector<std::uint16_t>> readPorts(const util::EnvReader& env,
                                                   std::string_view name) {
  const std::string v = env(std::string(name));
  std::vector<std::uint16_t> ports;
  if (v.empty()) return ports;
  std::size_t start = 0;
  for (;;) {
    const auto comma = v.find(',', start);
    // For the last entry comma is npos, and the huge count that results makes substr run to the
    // end of the text.
    const auto entry = util::trim(std::string_view(v).substr(start, comma - start));
    std::uint64_t port = 0;
    // The range is tested on 64 bits, because the cast below would turn 65537 into 1.
    if (!util::parseDecimal(entry, port) || port == 0 || port > 65535) {
      return invalid(name, v, "not a list of port numbers");
    }
    ports.push_back(static_cast<std::uint16_t>(port));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return ports;
}

util::Result<std::vector<net::Cidr>> readRanges(const util::EnvReader& env, std::string_view name) {
  const std::string v = env(std::string(name));
  if (v.empty()) return std::vector<net::Cidr>{};
  auto ranges = net::parseCidrList(v);
  // The list parser's own message becomes the reason, so the error still names the variable and
  // its value.
  if (!ranges.ok()) return invalid(name, v, ranges.error().message);
  return ranges;
}

// Seconds, whole or with a fraction ("30", "0.5"); unset, empty or "0" means no bound.
util::Result<std::chrono::milliseconds> readSeconds(const util::EnvReader& env,
                                                    std::string_view name) {
  const std::string v = env(std::string(name));
  if (v.empty()) return std::chrono::milliseconds(0);
  const auto dot = v.find('.');
  std::uint64_t whole = 0;
  std::uint64_t fraction = 0;
  const std::string_view digits = std::string_view(v).substr(0, dot);
  std::string_view decimals;
  if (dot != std::string::npos) decimals = std::string_view(v).substr(dot + 1);
  // The bound of one year, 31536000 seconds, keeps the product with 1000 far from overflow. A dot
  // needs one to three digits after it, so "5." and "0.0005" are refused.
  if (!util::parseDecimal(digits, whole) || whole > 86400 * 365 ||
      (dot != std::string::npos &&
       (decimals.empty() || decimals.size() > 3 || !util::parseDecimal(decimals, fraction)))) {
    return invalid(name, v, "not a number of seconds");
  }
  // Pads the fraction to milliseconds: "0.5" has one decimal, so 5 becomes 500, while "0.05" gives
  // 50.
  for (std::size_t i = decimals.size(); i < 3; ++i) fraction *= 10;
  return std::chrono::milliseconds(whole * 1000 + fraction);
}

// A positive whole number; unset or empty keeps `fallback`.
util::Result<std::uint64_t> readCount(const util::EnvReader& env, std::string_view name,
                                      std::uint64_t fallback) {
  const std::string v = env(std::string(name));
  if (v.empty()) return fallback;
  std::uint64_t n = 0;
  // Zero is refused even where the fallback is 0, so a result of 0 can only mean that the variable
  // is unset or empty.
  if (!util::parseDecimal(v, n) || n == 0 || n > (std::uint64_t{1} << 40)) {
    return invalid(name, v, "not a positive whole number");
  }
  return n;
}

// A positive number of bytes, with an optional K, M or G (powers of 1024); unset or empty keeps
// `fallback`.
util::Result<std::uint64_t> readBytes(const util::EnvReader& env, std::string_view name,
                                      std::uint64_t fallback) {
  const std::string v = env(std::string(name));
  if (v.empty()) return fallback;
  std::string_view digits = v;
  unsigned shift = 0;
  // The text is not empty here, which back() needs. Only capital letters count as units.
  switch (digits.back()) {
    case 'K':
      shift = 10;
      break;
    case 'M':
      shift = 20;
      break;
    case 'G':
      shift = 30;
      break;
    default:
      break;
  }
  if (shift != 0) digits.remove_suffix(1);
  std::uint64_t n = 0;
  // The limit shrinks as the unit grows, so the shifted result never exceeds 2 to the power 50.
  // For "64M" the shift is 20, n may be up to 2 to the power 30, and the result is 67108864.
  if (!util::parseDecimal(digits, n) || n == 0 || n > (std::uint64_t{1} << (50 - shift))) {
    return invalid(name, v, "not a number of bytes");
  }
  return n << shift;
}

// "host:port" with a port number; the host may be empty (every address). Unset or empty: "".
util::Result<std::string> readListen(const util::EnvReader& env, std::string_view name) {
  const std::string v = env(std::string(name));
  if (v.empty()) return v;
  std::string_view host, port;
  std::uint64_t n = 0;
  // Port 0 is not refused here, unlike in a port list. The text is returned as it was set; host
  // and port serve only the check.
  if (!net::splitHostPort(v, host, port) || !util::parseDecimal(port, n) || n > 65535) {
    return invalid(name, v, "not a listen address HOST:PORT");
  }
  return v;
}

}  // namespace

bool Settings::connectPortAllowed(std::uint16_t port) const {
  // An empty list sets no limit, so it must not be read as "no port allowed".
  if (connectPorts.empty()) return true;
  for (auto p : connectPorts) {
    if (p == port) return true;
  }
  return false;
}

util::Result<Settings> readSettings(const util::EnvReader& env) {
  Settings s;
  auto dnsStrict = readSwitch(env, kDnsStrict);
  if (!dnsStrict.ok()) return dnsStrict.error();
  s.dnsStrict = *dnsStrict;
  auto dnsTtl = readSwitch(env, kDnsTtl);
  if (!dnsTtl.ok()) return dnsTtl.error();
  s.dnsTtl = *dnsTtl;
  auto bindDevice = readSwitch(env, kBindDevice);
  if (!bindDevice.ok()) return bindDevice.error();
  s.bindDevice = *bindDevice;
  auto allow = readRanges(env, kAllowClients);
  if (!allow.ok()) return allow.error();
  s.allowClients = std::move(*allow);
  auto ports = readPorts(env, kConnectPorts);
  if (!ports.ok()) return ports.error();
  s.connectPorts = std::move(*ports);
  auto deny = readRanges(env, kDenyDestinations);
  if (!deny.ok()) return deny.error();
  s.denyDestinations = std::move(*deny);
  // Taken as it stands: no text is refused here.
  s.accessLog = env(std::string(kAccessLog));
  auto connectTimeout = readSeconds(env, kConnectTimeout);
  if (!connectTimeout.ok()) return connectTimeout.error();
  s.connectTimeout = *connectTimeout;
  auto idleTimeout = readSeconds(env, kIdleTimeout);
  if (!idleTimeout.ok()) return idleTimeout.error();
  s.idleTimeout = *idleTimeout;
  auto maxIdle = readCount(env, kMaxIdle, 0);
  if (!maxIdle.ok()) return maxIdle.error();
  s.maxIdle = *maxIdle;
  auto headTimeout = readSeconds(env, kHeadTimeout);
  if (!headTimeout.ok()) return headTimeout.error();
  s.headTimeout = *headTimeout;
  auto headMemory = readBytes(env, kHeadMemory, kDefaultHeadMemory);
  if (!headMemory.ok()) return headMemory.error();
  s.headMemory = *headMemory;
  auto dnsCacheMax = readCount(env, kDnsCacheMax, kDefaultDnsCacheMax);
  if (!dnsCacheMax.ok()) return dnsCacheMax.error();
  s.dnsCacheMax = *dnsCacheMax;
  auto drainLimit = readSeconds(env, kDrainSeconds);
  if (!drainLimit.ok()) return drainLimit.error();
  s.drainLimit = *drainLimit;
  auto idlePerOrigin = readCount(env, kIdlePerOrigin, kDefaultIdlePerOrigin);
  if (!idlePerOrigin.ok()) return idlePerOrigin.error();
  s.idlePerOrigin = *idlePerOrigin;
  auto originKeepAlive = readSwitch(env, kOriginKeepAlive);
  if (!originKeepAlive.ok()) return originKeepAlive.error();
  s.originKeepAlive = *originKeepAlive;
  auto metricsListen = readListen(env, kMetricsListen);
  if (!metricsListen.ok()) return metricsListen.error();
  s.metricsListen = std::move(*metricsListen);
  auto eventLoops = readCount(env, kEventLoops, 0);
  if (!eventLoops.ok()) return eventLoops.error();
  // Unset gives 0, which passes this check and leaves the choice to the system's default. The
  // variable is read again for the message because only the number was kept.
  if (*eventLoops > net::mostEventLoops()) {
    return invalid(
        kEventLoops, env(std::string(kEventLoops)),
        "more than this system runs (at most " + std::to_string(net::mostEventLoops()) + ")");
  }
  s.eventLoops = *eventLoops;
  return s;
}

std::vector<std::string> unknownSettings(const std::vector<std::string>& names) {
  std::vector<std::string> unknown;
  for (const std::string& name : names) {
    // Names without the prefix are skipped; the others must match a listed name exactly, case
    // included.
    if (name.rfind(kSettingPrefix, 0) != 0) continue;
    if (std::find(std::begin(kSettingNames), std::end(kSettingNames), name) ==
        std::end(kSettingNames)) {
      unknown.push_back(name);
    }
  }
  return unknown;
}

}  // namespace config
