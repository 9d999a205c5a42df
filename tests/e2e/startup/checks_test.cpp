// What start-up says about settings that cannot work as given, on the built binary in a private
// network: an upstream that is the proxy itself ends start-up with one line and status 1; the
// rest are WARN lines ahead of the banner, and the proxy starts all the same.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "support/private_net.hpp"
#include "support/process.hpp"
#include "support/raw_socket.hpp"

namespace {

using testsupport::Process;
using Env = std::vector<std::pair<std::string, std::string>>;

const std::regex kLineStamp("^" + testsupport::kLogStamp);
// An address of an interface of the private network.
constexpr const char* kHeld = "10.78.0.1";

// The lines of a log, each without its date-time prefix; a line without one is kept whole behind
// a marker, so that it shows in a failed comparison.
std::vector<std::string> unstamped(const std::string& log) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < log.size()) {
    const auto end = log.find('\n', start);
    std::string line = log.substr(start, end - start);
    start = end == std::string::npos ? log.size() : end + 1;
    std::smatch m;
    if (std::regex_search(line, m, kLineStamp)) {
      out.push_back(m.suffix());
    } else {
      out.push_back("(no date) " + line);
    }
  }
  return out;
}

class StartUpChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = testsupport::enterPrivateNetwork();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(testsupport::sh("ip link add tcA type veth peer name tcB"), 0);
    ASSERT_EQ(testsupport::sh(std::string("ip addr add ") + kHeld + "/24 dev tcA"), 0);
    ASSERT_EQ(testsupport::sh("ip link set tcA up && ip link set tcB up"), 0);
  }
};

TEST_F(StartUpChecks, WhatWillNotWorkIsNamedAndTheProxyStartsAnyway) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // in front of -listen; -ip and -dns unless given here
    Env env;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"nothing to warn about", {}, {}, {}},
      {"an address of an interface, upstreams with credentials, a lower-case setting name",
       {"-ip", kHeld},
       {{"HTTPS_PROXY", "http://user:secret@127.0.0.1:3128"},
        {"http_proxy", "https://user:secret@up.example:3128"},
        {"NO_PROXY", "internal.example"},
        {"tamsel_no_such", "1"}},
       {}},
      {"a loopback address other than 127.0.0.1", {"-ip", "127.0.0.7"}, {}, {}},
      {"an outgoing address no interface holds",
       {"-ip", "10.78.0.2"},
       {},
       {"WARN: outgoing address 10.78.0.2 is held by no interface of this host: connections from "
        "it fail until one holds it"}},
      {"an outgoing name",
       {"-ip", "localhost"},
       {},
       {"WARN: outgoing address \"localhost\" is not an IPv4 address"}},
      {"an outgoing IPv6 address",
       {"-ip", "::1"},
       {},
       {"WARN: outgoing address \"::1\" is not an IPv4 address"}},
      {"DNS servers separated by a comma",
       {"-dns", "10.0.0.53,10.0.0.54"},
       {},
       {"WARN: -dns entry \"10.0.0.53,10.0.0.54\" is not an IPv4 address; servers are IPv4 "
        "addresses separated by single blanks"}},
      {"two blanks, an IPv6 server and a name",
       {"-dns", "10.0.0.53  ::1 dns.example"},
       {},
       {"WARN: -dns entry \"\" is not an IPv4 address; servers are IPv4 addresses separated by "
        "single blanks",
        "WARN: -dns entry \"::1\" is not an IPv4 address; servers are IPv4 addresses separated by "
        "single blanks",
        "WARN: -dns entry \"dns.example\" is not an IPv4 address; servers are IPv4 addresses "
        "separated by single blanks"}},
      {"misspelt settings",
       {},
       {{"TAMSEL_DNS_STIRCT", "1"}, {"TAMSEL_dns_ttl", "1"}, {"TAMSEL_DNS_STRICT", "0"}},
       {"WARN: TAMSEL_DNS_STIRCT is not a setting and is ignored",
        "WARN: TAMSEL_dns_ttl is not a setting and is ignored"}},
      {"HTTPS_PROXY without a scheme",
       {},
       {{"HTTPS_PROXY", "proxy.example:3128"}},
       {"WARN: HTTPS_PROXY is not used: its value names no http:// or https:// upstream, so "
        "tunnels go direct (write http://HOST:PORT)"}},
      {"https_proxy with another scheme, credentials not shown",
       {},
       {{"https_proxy", "socks5://user:secret@proxy.example:1080"}},
       {"WARN: https_proxy is not used: its value names no http:// or https:// upstream, so "
        "tunnels go direct (write http://HOST:PORT)"}},
      {"lower-case forms hidden by different upper-case ones",
       {},
       {{"HTTPS_PROXY", "http://a.example:3128"},
        {"https_proxy", "http://b.example:3128"},
        {"HTTP_PROXY", "http://a.example:3128"},
        {"http_proxy", "http://a.example:3128"},
        {"NO_PROXY", "a.example"},
        {"no_proxy", "b.example"}},
       {"WARN: https_proxy is not used: HTTPS_PROXY is set and comes first",
        "WARN: no_proxy is not used: NO_PROXY is set and comes first"}},
      {"HTTP_PROXY that NO_PROXY exempts everything from",
       {},
       {{"HTTP_PROXY", "http://up.example:3128"}, {"no_proxy", " * "}},
       {"WARN: HTTP_PROXY is not used: no_proxy=* exempts every destination"}},
      {"HTTP_PROXY that does not parse",
       {},
       {{"HTTP_PROXY", "%zz"}},
       {"WARN: HTTP_PROXY is not usable: it does not parse as a proxy address, so every plain "
        "request fails"}},
      {"HTTP_PROXY without a host",
       {},
       {{"http_proxy", ":3128"}},
       {"WARN: http_proxy is not usable: \":3128\" is no host and port to connect to"}},
      {"all at once, in order",
       {"-ip", "10.78.0.9", "-dns", "a,b"},
       {{"TAMSEL_NOPE", "1"}, {"HTTPS_PROXY", "proxy.example:3128"}},
       {"WARN: outgoing address 10.78.0.9 is held by no interface of this host: connections from "
        "it fail until one holds it",
        "WARN: -dns entry \"a,b\" is not an IPv4 address; servers are IPv4 addresses separated by "
        "single blanks",
        "WARN: TAMSEL_NOPE is not a setting and is ignored",
        "WARN: HTTPS_PROXY is not used: its value names no http:// or https:// upstream, so "
        "tunnels go direct (write http://HOST:PORT)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {testsupport::proxyBinary(), "-ip", "127.0.0.1", "-dns",
                                     "127.0.0.1"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.insert(argv.end(), {"-listen", "127.0.0.1:0"});
    Process p = Process::start(argv, {.env = c.env});
    ASSERT_TRUE(p.waitFor("TamselProxy listen on")) << p.err();
    // Still running a while after its banner: the warnings ended nothing.
    EXPECT_FALSE(p.waitFor("a line that never comes", std::chrono::milliseconds(200)));
    std::vector<std::string> expected = c.warnings;
    std::string outgoing = "127.0.0.1";
    for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
      if (argv[i] == "-ip") outgoing = argv[i + 1];
    }
    expected.push_back("TamselProxy listen on 127.0.0.1:0 outgoing from " + outgoing);
    EXPECT_EQ(unstamped(p.err()), expected);
    EXPECT_EQ(p.err().find("secret"), std::string::npos);
    p.kill();
  }
}

TEST_F(StartUpChecks, AnUpstreamThatIsTheProxyItselfEndsStartUp) {
  const std::uint16_t port = testsupport::closedPort();
  const std::string p = std::to_string(port);
  const std::string other = std::to_string(port == 65535 ? port - 1 : port + 1);
  const std::string loop = ": every request through it would come back here (a forwarding loop)";
  struct Case {
    const char* name;
    std::string listen;
    Env env;
    std::string line;  // the one line written; empty: the proxy starts
  };
  const Case cases[] = {
      {"HTTP_PROXY names the listen address",
       "127.0.0.1:" + p,
       {{"HTTP_PROXY", "http://127.0.0.1:" + p}},
       "HTTP_PROXY names this proxy's own listen address 127.0.0.1:" + p + loop},
      {"http_proxy names it as localhost, with credentials",
       "127.0.0.1:" + p,
       {{"http_proxy", "http://user:secret@localhost:" + p + "/"}},
       "http_proxy names this proxy's own listen address localhost:" + p + loop},
      {"HTTPS_PROXY over TLS, the listen address a name",
       "localhost:" + p,
       {{"HTTPS_PROXY", "https://LOCALHOST:" + p}},
       "HTTPS_PROXY names this proxy's own listen address LOCALHOST:" + p + loop},
      {"the listen host text itself",
       "localhost:" + p,
       {{"https_proxy", "http://localhost:" + p}},
       "https_proxy names this proxy's own listen address localhost:" + p + loop},
      {"every address: another loopback address",
       "0.0.0.0:" + p,
       {{"HTTPS_PROXY", "http://127.0.0.5:" + p}},
       "HTTPS_PROXY names this proxy's own listen address 127.0.0.5:" + p + loop},
      {"every address: an interface address, no scheme",
       "0.0.0.0:" + p,
       {{"HTTP_PROXY", std::string(kHeld) + ":" + p}},
       "HTTP_PROXY names this proxy's own listen address " + std::string(kHeld) + ":" + p + loop},
      {"every address, dual-stack: the unspecified address",
       "[::]:" + p,
       {{"HTTP_PROXY", "http://0.0.0.0:" + p}},
       "HTTP_PROXY names this proxy's own listen address 0.0.0.0:" + p + loop},
      {"another port", "127.0.0.1:" + p, {{"HTTP_PROXY", "http://127.0.0.1:" + other}}, ""},
      {"another address than the one listened on",
       "127.0.0.1:" + p,
       {{"HTTPS_PROXY", "http://" + std::string(kHeld) + ":" + p}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process proc = Process::start(
        {testsupport::proxyBinary(), "-ip", "127.0.0.1", "-dns", "127.0.0.1", "-listen", c.listen},
        {.env = c.env});
    if (c.line.empty()) {
      ASSERT_TRUE(proc.waitFor("TamselProxy listen on")) << proc.err();
      EXPECT_EQ(proc.err().find("forwarding loop"), std::string::npos) << proc.err();
      proc.kill();
      continue;
    }
    EXPECT_EQ(proc.wait(), 1);
    EXPECT_EQ(unstamped(proc.err()), std::vector<std::string>{c.line});
  }
}

}  // namespace
