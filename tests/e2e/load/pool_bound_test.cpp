// One keep-alive client that names a new origin key with every request (distinct names, spellings
// of one name in other letter case, ports of one address), against the built proxy in a network
// namespace of its own, with nginx as the keep-alive origin and a DNS server that answers any
// name. The proxy keeps each origin connection idle after its answer; the bound over all keys must
// keep what it holds flat, so that the descriptors it has stay under the bound and a new client is
// served at once, during the run and after it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_dns.hpp"
#include "support/nginx_fixture.hpp"
#include "support/private_net.hpp"
#include "support/process.hpp"
#include "support/process_stats.hpp"
#include "support/raw_socket.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::DnsAction;
using testsupport::FakeDnsServer;
using testsupport::Nginx;
using testsupport::Process;
using testsupport::RawSocket;
namespace b = testsupport::dnsbytes;

constexpr const char* kDnsServer = "127.0.0.2";
// Descriptors beyond the idle bound that the proxy may hold while the test talks to it: the two
// client connections, an origin connection in use, a DNS exchange, one moved between loops.
constexpr std::size_t kSlack = 8;
// Every this many requests, the proxy's descriptors are counted; every kProbeEvery, a new client
// is served while the run goes on.
constexpr int kCountEvery = 10;
constexpr int kProbeEvery = 100;
constexpr auto kServedWithin = 1s;

// The question's name of a DNS query, dotted; "" when the query is cut short.
std::string questionName(const std::string& query) {
  std::string name;
  std::size_t at = 12;  // behind the header
  while (at < query.size() && query[at] != 0) {
    const std::size_t len = static_cast<unsigned char>(query[at]);
    if (at + 1 + len > query.size()) return "";
    if (!name.empty()) name += '.';
    name.append(query, at + 1, len);
    at += 1 + len;
  }
  return name;
}

// Every name has the one address of the origin.
DnsAction answerAnyName(const std::string& query, std::size_t) {
  return DnsAction{
      b::frame(b::reply(query, b::kAnswer, {b::aRecord(questionName(query), 127, 0, 0, 1, 3600)}))};
}

// "abcdefghij.test" with the letters whose bit is set in `i` in upper case: 1,024 keys.
std::string caseSpelling(unsigned i) {
  std::string host = "abcdefghij.test";
  for (unsigned bit = 0; bit < 10; ++bit) {
    if (i & (1u << bit)) host[bit] = static_cast<char>(host[bit] - 'a' + 'A');
  }
  return host;
}

enum class Keys { Names, Case, Ports };

struct Row {
  const char* name;
  Keys keys;
  int requests;
  std::string maxIdle;  // TAMSEL_MAX_IDLE; empty: unset, the bound derived from the limit
  long openFiles;       // the proxy's descriptor limit; 0: the test's own
  std::size_t bound;    // idle connections the proxy may keep
  int ports = 1;        // nginx servers, each on a port of its own
};

const Row kRows[] = {
    {"distinct names to one origin", Keys::Names, 1000, "50", 0, 50},
    {"letter-case spellings of one name", Keys::Case, 1000, "50", 0, 50},
    {"ports of one address", Keys::Ports, 600, "50", 0, 50, 200},
    // Half of 512: idle connections alone never take every descriptor, so no lookup or dial
    // fails for the want of one.
    {"distinct names, the bound derived from a limit of 512 descriptors", Keys::Names, 1000, "",
     512, 256},
};

// "host:port" of request `i` of a row.
std::string hostOf(const Row& row, const Nginx& origin, int i) {
  switch (row.keys) {
    case Keys::Names:
      return "n" + std::to_string(i) + ".wild.test:" + std::to_string(origin.port());
    case Keys::Case:
      return caseSpelling(static_cast<unsigned>(i)) + ":" + std::to_string(origin.port());
    case Keys::Ports:
      return "127.0.0.1:" + std::to_string(origin.port(static_cast<std::size_t>(i % row.ports)));
  }
  return "";
}

std::string get(const std::string& host, const std::string& fields = "") {
  return "GET http://" + host + "/index.html HTTP/1.1\r\nHost: " + host + "\r\n" + fields + "\r\n";
}

// Reads one answer (its head and a body framed by Content-Length) and gives its status; 0 when
// no whole answer came.
int readAnswer(RawSocket& s) {
  const std::string head = s.readHead();
  if (head.size() < 12 || head.rfind("HTTP/1.1 ", 0) != 0) return 0;
  const auto at = head.find("\r\nContent-Length: ");
  if (at == std::string::npos) return 0;
  const std::size_t length = std::stoul(head.substr(at + 18));
  if (s.readExact(length).size() != length) return 0;
  return std::stoi(head.substr(9, 3));
}

class PoolBound : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    if (!Nginx::installed()) GTEST_SKIP() << "nginx is not installed";
    const std::string why = testsupport::enterPrivateNetwork();
    ASSERT_EQ(why, "");
  }

  // A new client connection, served within kServedWithin.
  void expectNewClientServed(std::uint16_t port, const std::string& host, const char* when) {
    const auto start = std::chrono::steady_clock::now();
    RawSocket fresh = RawSocket::connect(port);
    ASSERT_TRUE(fresh.valid()) << when;
    ASSERT_TRUE(fresh.sendAll(get(host, "Connection: close\r\n"))) << when;
    EXPECT_EQ(readAnswer(fresh), 200) << when;
    EXPECT_LT(std::chrono::steady_clock::now() - start, kServedWithin) << when;
  }
};

TEST_F(PoolBound, ManyKeysToOneKeepAliveOriginKeepTheProxyFlat) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    std::vector<Nginx::Server> servers;
    for (int p = 0; p < row.ports; ++p) servers.push_back({"s" + std::to_string(p)});
    Nginx origin(std::move(servers));
    FakeDnsServer dns(kDnsServer, 53, answerAnyName);

    const std::uint16_t port = testsupport::closedPort();
    Process::Options opts;
    opts.openFileLimit = row.openFiles;
    if (!row.maxIdle.empty()) opts.env = {{"TAMSEL_MAX_IDLE", row.maxIdle}};
    Process proxy = Process::start({testsupport::proxyBinary(), "-ip", "127.0.0.1", "-dns",
                                    kDnsServer, "-listen", "127.0.0.1:" + std::to_string(port)},
                                   opts);
    ASSERT_TRUE(proxy.waitFor("TamselProxy listen on")) << proxy.err();
    const std::size_t before = testsupport::descriptorsOf(proxy.pid()).total();
    ASSERT_GT(before, 0u);
    const std::size_t limit = before + row.bound + kSlack;
    const std::string freshHost = "127.0.0.1:" + std::to_string(origin.port());

    RawSocket client = RawSocket::connect(port);
    ASSERT_TRUE(client.valid());
    int answered = 0;
    std::size_t most = before;
    std::vector<std::string> failed;
    for (int i = 0; i < row.requests; ++i) {
      const std::string host = hostOf(row, origin, i);
      const int status = client.sendAll(get(host)) ? readAnswer(client) : 0;
      if (status == 200) {
        ++answered;
      } else if (failed.size() < 5) {
        failed.push_back(host + ": " + std::to_string(status));
      }
      if (status == 0) client = RawSocket::connect(port);  // the next request on a new one
      if (i % kCountEvery == 0) {
        most = std::max(most, testsupport::descriptorsOf(proxy.pid()).total());
      }
      if (i % kProbeEvery == kProbeEvery / 2) {
        expectNewClientServed(port, freshHost, "during the run");
      }
    }
    most = std::max(most, testsupport::descriptorsOf(proxy.pid()).total());
    std::printf(
        "%s: %d of %d answered 200; most descriptors held %zu (%zu at start, %zu allowed)\n",
        row.name, answered, row.requests, most, before, limit);
    EXPECT_EQ(answered, row.requests) << "first failures: " << ::testing::PrintToString(failed);
    EXPECT_LE(most, limit) << "descriptors grew with the number of keys";

    // After the run: as much as during it, and a new client still served at once.
    client.close();
    expectNewClientServed(port, freshHost, "after the run");
    const std::size_t after = testsupport::descriptorsOf(proxy.pid()).total();
    std::printf("%s: %zu descriptors held after the run\n", row.name, after);
    EXPECT_LE(after, limit);
  }
}

}  // namespace
