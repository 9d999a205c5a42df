/*
 * Checks how config::readSettings turns environment variables into one settings value, or into an
 * error that names the variable and its value. The reader gets its variables through a function
 * from name to text, so a test supplies just the ones it is about, with envOf or with a lambda
 * that also records what was asked. A result is tested with ok() before its fields or its error
 * are read. The last tests hold the list of known names against the names really asked for, and
 * check which names are reported as unknown.
 */
#include "config/settings.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "net/sockets.hpp"
#include "support/env_of.hpp"

namespace {

using namespace std::chrono_literals;

using testsupport::envOf;

TEST(Settings, NothingSetKeepsEveryDefault) {
  auto s = config::readSettings(envOf({}));
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->dnsStrict);
  EXPECT_FALSE(s->dnsTtl);
  EXPECT_FALSE(s->bindDevice);
  EXPECT_TRUE(s->allowClients.empty());
  EXPECT_TRUE(s->connectPorts.empty());
  EXPECT_TRUE(s->denyDestinations.empty());
  EXPECT_EQ(s->accessLog, "");
  EXPECT_EQ(s->connectTimeout, 0ms);
  EXPECT_EQ(s->idleTimeout, 0ms);
  EXPECT_EQ(s->maxIdle, 0u);
  EXPECT_EQ(s->headTimeout, 0ms);
  // The limit is kept in bytes: 256 << 20 is 268435456.
  EXPECT_EQ(s->headMemory, 256u << 20);
  EXPECT_EQ(s->dnsCacheMax, 1000000u);
  EXPECT_EQ(s->drainLimit, 0ms);
  EXPECT_EQ(s->idlePerOrigin, 2u);
  EXPECT_FALSE(s->originKeepAlive);
  EXPECT_EQ(s->metricsListen, "");
  EXPECT_EQ(s->eventLoops, 0u);
  // With an empty port list nothing is refused: 25 passes here, but not in the next test, where
  // the list holds 443 and 8443.
  EXPECT_TRUE(s->connectPortAllowed(25));
}

// The variables are all set in one call. Except for TAMSEL_BIND_DEVICE, whose 0 gives the same
// false as leaving it out, the values differ from the defaults above, so a setting that was not
// read fails its check. One event loop is asked for because that is accepted even where the system
// runs a single loop.
TEST(Settings, ValuesAreRead) {
  auto s = config::readSettings(envOf({{"TAMSEL_DNS_STRICT", "1"},
                                       {"TAMSEL_DNS_TTL", "1"},
                                       {"TAMSEL_BIND_DEVICE", "0"},
                                       {"TAMSEL_ALLOW_CLIENTS", "10.0.0.0/8, ::1"},
                                       {"TAMSEL_CONNECT_PORTS", "443, 8443"},
                                       {"TAMSEL_DENY_DESTINATIONS", "private"},
                                       {"TAMSEL_ACCESS_LOG", "-"},
                                       {"TAMSEL_CONNECT_TIMEOUT", "2.5"},
                                       {"TAMSEL_IDLE_TIMEOUT", "300"},
                                       {"TAMSEL_MAX_IDLE", "500"},
                                       {"TAMSEL_HEAD_TIMEOUT", "30"},
                                       {"TAMSEL_HEAD_MEMORY", "64M"},
                                       {"TAMSEL_DNS_CACHE_MAX", "1000"},
                                       {"TAMSEL_DRAIN_SECONDS", "30"},
                                       {"TAMSEL_IDLE_PER_ORIGIN", "64"},
                                       {"TAMSEL_ORIGIN_KEEPALIVE", "1"},
                                       {"TAMSEL_METRICS_LISTEN", "127.0.0.1:9100"},
                                       {"TAMSEL_EVENT_LOOPS", "1"}}));
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // good result.
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_TRUE(s->dnsStrict);
  EXPECT_TRUE(s->dnsTtl);
  EXPECT_FALSE(s->bindDevice);
  // The list is split at the comma and the space after it is dropped; an IPv4 range and a bare
  // IPv6 address may stand together.
  EXPECT_EQ(s->allowClients.size(), 2u);
  EXPECT_EQ(s->connectPorts, (std::vector<std::uint16_t>{443, 8443}));
  EXPECT_TRUE(s->connectPortAllowed(8443));
  EXPECT_FALSE(s->connectPortAllowed(25));
  // The word "private" stands for the whole of net::privateRanges(); comparing with its size keeps
  // the test valid when that list grows.
  EXPECT_EQ(s->denyDestinations.size(), net::privateRanges().size());
  EXPECT_EQ(s->accessLog, "-");
  // Seconds may have a fraction: 2.5 becomes 2500 ms.
  EXPECT_EQ(s->connectTimeout, 2500ms);
  EXPECT_EQ(s->idleTimeout, 300s);
  EXPECT_EQ(s->maxIdle, 500u);
  EXPECT_EQ(s->headTimeout, 30s);
  EXPECT_EQ(s->headMemory, 64u << 20);
  EXPECT_EQ(s->dnsCacheMax, 1000u);
  EXPECT_EQ(s->drainLimit, 30s);
  EXPECT_EQ(s->idlePerOrigin, 64u);
  EXPECT_TRUE(s->originKeepAlive);
  EXPECT_EQ(s->metricsListen, "127.0.0.1:9100");
  EXPECT_EQ(s->eventLoops, 1u);
}

TEST(Settings, HeadMemoryTakesBytesOrAUnit) {
  // A plain number is bytes; K, M and G multiply by powers of 1024, so 512K is 524288 and 3M is
  // 3145728.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"4096", 4096}, {"512K", 512u << 10}, {"3M", 3u << 20}, {"2G", std::uint64_t{2} << 30}};
  for (const auto& [text, bytes] : cases) {
    SCOPED_TRACE(text);
    auto s = config::readSettings(envOf({{"TAMSEL_HEAD_MEMORY", text}}));
    ASSERT_TRUE(s.ok()) << s.error().message;
    EXPECT_EQ(s->headMemory, bytes);
  }
}

TEST(Settings, BadValuesStopStartUpNamingVariableAndValue) {
  struct Case {
    const char* name;
    const char* value;
    const char* error;
  };
  // Many values sit just outside what is accepted. 65536 is one above the highest port, "443,"
  // leaves an empty last entry, and /40 is longer than the 32 bits of an IPv4 address. 0.0001
  // seconds is a tenth of a millisecond, less than the settings can hold, and is refused instead
  // of becoming 0. Units work for memory only, so "5m" and "30s" are not times.
  const Case cases[] = {
      {"TAMSEL_DNS_STRICT", "yes", "invalid TAMSEL_DNS_STRICT \"yes\": want 1 or 0"},
      {"TAMSEL_BIND_DEVICE", "true", "invalid TAMSEL_BIND_DEVICE \"true\": want 1 or 0"},
      {"TAMSEL_CONNECT_PORTS", "443,0", "invalid TAMSEL_CONNECT_PORTS \"443,0\": not a list of port numbers"},
      {"TAMSEL_CONNECT_PORTS", "65536", "invalid TAMSEL_CONNECT_PORTS \"65536\": not a list of port numbers"},
      {"TAMSEL_CONNECT_PORTS", "443,", "invalid TAMSEL_CONNECT_PORTS \"443,\": not a list of port numbers"},
      {"TAMSEL_ALLOW_CLIENTS", "10.0.0.0/40",
       "invalid TAMSEL_ALLOW_CLIENTS \"10.0.0.0/40\": invalid address range \"10.0.0.0/40\""},
      {"TAMSEL_DENY_DESTINATIONS", "metadata",
       "invalid TAMSEL_DENY_DESTINATIONS \"metadata\": invalid address range \"metadata\""},
      {"TAMSEL_CONNECT_TIMEOUT", "-1", "invalid TAMSEL_CONNECT_TIMEOUT \"-1\": not a number of seconds"},
      {"TAMSEL_CONNECT_TIMEOUT", "1.", "invalid TAMSEL_CONNECT_TIMEOUT \"1.\": not a number of seconds"},
      {"TAMSEL_IDLE_TIMEOUT", "5m", "invalid TAMSEL_IDLE_TIMEOUT \"5m\": not a number of seconds"},
      {"TAMSEL_IDLE_TIMEOUT", "0.0001", "invalid TAMSEL_IDLE_TIMEOUT \"0.0001\": not a number of seconds"},
      {"TAMSEL_MAX_IDLE", "0", "invalid TAMSEL_MAX_IDLE \"0\": not a positive whole number"},
      {"TAMSEL_MAX_IDLE", "-5", "invalid TAMSEL_MAX_IDLE \"-5\": not a positive whole number"},
      {"TAMSEL_HEAD_TIMEOUT", "x", "invalid TAMSEL_HEAD_TIMEOUT \"x\": not a number of seconds"},
      {"TAMSEL_HEAD_MEMORY", "1T", "invalid TAMSEL_HEAD_MEMORY \"1T\": not a number of bytes"},
      {"TAMSEL_HEAD_MEMORY", "M", "invalid TAMSEL_HEAD_MEMORY \"M\": not a number of bytes"},
      {"TAMSEL_HEAD_MEMORY", "0", "invalid TAMSEL_HEAD_MEMORY \"0\": not a number of bytes"},
      {"TAMSEL_DNS_CACHE_MAX", "1e6", "invalid TAMSEL_DNS_CACHE_MAX \"1e6\": not a positive whole number"},
      {"TAMSEL_DRAIN_SECONDS", "30s", "invalid TAMSEL_DRAIN_SECONDS \"30s\": not a number of seconds"},
      {"TAMSEL_IDLE_PER_ORIGIN", "0", "invalid TAMSEL_IDLE_PER_ORIGIN \"0\": not a positive whole number"},
      {"TAMSEL_ORIGIN_KEEPALIVE", "on", "invalid TAMSEL_ORIGIN_KEEPALIVE \"on\": want 1 or 0"},
      {"TAMSEL_EVENT_LOOPS", "0", "invalid TAMSEL_EVENT_LOOPS \"0\": not a positive whole number"},
      {"TAMSEL_EVENT_LOOPS", "two", "invalid TAMSEL_EVENT_LOOPS \"two\": not a positive whole number"},
      {"TAMSEL_METRICS_LISTEN", "9100", "invalid TAMSEL_METRICS_LISTEN \"9100\": not a listen address HOST:PORT"},
      {"TAMSEL_METRICS_LISTEN", "localhost:metrics", "invalid TAMSEL_METRICS_LISTEN \"localhost:metrics\": not a listen address HOST:PORT"},
      {"TAMSEL_METRICS_LISTEN", "[::1:9100", "invalid TAMSEL_METRICS_LISTEN \"[::1:9100\": not a listen address HOST:PORT"},
      {"TAMSEL_METRICS_LISTEN", "127.0.0.1:70000", "invalid TAMSEL_METRICS_LISTEN \"127.0.0.1:70000\": not a listen address HOST:PORT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    auto s = config::readSettings(envOf({{c.name, c.value}}));
    // A value that is wrongly accepted ends the test here, since there would be no error to read;
    // the cases after it then do not run.
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message, c.error);
  }
}

// As many loops as the system runs are taken, and one more is refused (Windows runs one).
TEST(Settings, EventLoopsAreBoundedByWhatTheSystemRuns) {
  // The limit is asked for at run time because it differs between systems.
  const std::string most = std::to_string(net::mostEventLoops());
  auto s = config::readSettings(envOf({{"TAMSEL_EVENT_LOOPS", most}}));
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(s->eventLoops, net::mostEventLoops());
  EXPECT_EQ(net::eventLoopCount(s->eventLoops), net::mostEventLoops());

  const std::string over = std::to_string(net::mostEventLoops() + 1);
  auto refused = config::readSettings(envOf({{"TAMSEL_EVENT_LOOPS", over}}));
  ASSERT_FALSE(refused.ok());
  // The message gives both the value and the limit: where the limit is 1, the value tried is "2"
  // and the text ends in "(at most 1)".
  EXPECT_EQ(refused.error().message, "invalid TAMSEL_EVENT_LOOPS \"" + over +
                                         "\": more than this system runs (at most " + most + ")");
}

// The list that the environment is checked against is the list of what is read: a setting added
// to one and not the other would be read but warned about, or misspellings of it missed.
TEST(Settings, TheListOfNamesIsExactlyWhatIsRead) {
  std::set<std::string> asked;
  // Notes each name the reader asks for and gives the same answer to all of them. Since the names
  // go into a set, one that is asked for twice counts once.
  util::EnvReader recording = [&asked](const std::string& name) {
    asked.insert(name);
    return std::string();
  };
  ASSERT_TRUE(config::readSettings(recording).ok());
  const std::set<std::string> listed(std::begin(config::kSettingNames),
                                     std::end(config::kSettingNames));
  EXPECT_EQ(asked, listed);
  // Building the set drops duplicates, so the comparison above cannot see them; a name listed
  // twice makes the set smaller than the array.
  EXPECT_EQ(listed.size(), std::size(config::kSettingNames)) << "a name listed twice";
  // rfind from position 0 can match only at the very start, so a result of 0 means that the name
  // begins with the prefix.
  for (const auto& name : listed) EXPECT_EQ(name.rfind(config::kSettingPrefix, 0), 0u) << name;
}

TEST(Settings, UnknownSettingsAreTheOtherNamesWithThePrefix) {
  // Case matters and the prefix must come first: "tamsel_dns_ttl", "XTAMSEL_DNS_TTL" and "PATH"
  // are passed over as not ours, while "TAMSEL_dns_ttl" has the prefix but is no known name and is
  // reported. So is the bare prefix. The reported names keep their order in the input.
  const std::vector<std::string> names = {
      "PATH",           "TAMSEL_DNS_STRICT", "TAMSEL_DNS_STIRCT", "tamsel_dns_ttl",
      "TAMSEL_dns_ttl", "TAMSEL_",           "XTAMSEL_DNS_TTL",   "TAMSEL_ACCESS_LOG"};
  EXPECT_EQ(config::unknownSettings(names),
            (std::vector<std::string>{"TAMSEL_DNS_STIRCT", "TAMSEL_dns_ttl", "TAMSEL_"}));
  EXPECT_TRUE(config::unknownSettings({}).empty());
}

}  // namespace
