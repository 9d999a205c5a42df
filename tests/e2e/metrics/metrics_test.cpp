// The metrics of the built proxy after a known load, read the three ways an operator reads them:
// the exposition checked by promtool, a real Prometheus server scraping it and answering queries,
// and the status page rendered by headless Chromium. Everything runs in network and mount
// namespaces of the test's own: the fake DNS server, the origin, the tunnel target, the proxy,
// Prometheus and Chromium all talk over this namespace's loopback only.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/echo_server.hpp"
#include "support/fake_dns.hpp"
#include "support/private_net.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "support/raw_socket.hpp"
#include "support/recording_origin.hpp"
#include "support/shell.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::RawClient;

constexpr const char* kDnsServer = "127.0.0.2";
constexpr const char* kKnownName = "origin.test";
constexpr const char* kUnknownName = "missing.test";

// Network and mount namespaces of the test's own, entered before any thread starts: the system
// resolver, asked about a name the fake server does not know, finds only this /etc/hosts and a
// resolv.conf that points at this namespace's loopback.
const testsupport::PrivateWorld& kWorld = testsupport::addPrivateWorld("127.0.0.1 localhost\n");

// A directory removed with everything in it when the test ends.
struct TempDir {
  std::string path;
  TempDir() {
    char dir[] = "/tmp/tamsel-metrics-XXXXXX";
    if (::mkdtemp(dir) != nullptr) path = dir;
  }
  ~TempDir() {
    if (!path.empty()) testsupport::shell("rm -rf '" + path + "'");
  }
};

// One GET on a new connection to 127.0.0.1:port; the whole answer, or "" when none came.
std::string httpGet(std::uint16_t port, const std::string& target) {
  RawClient c(port);
  if (!c.connected()) return "";
  c.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  auto reply = c.readReply();
  return reply.complete ? reply.statusLine + "\n" + reply.body : "";
}

// The value of the series written exactly as `series` in an exposition; nullopt when absent.
std::optional<double> seriesValue(const std::string& text, const std::string& series) {
  const std::string key = "\n" + series + " ";
  const auto at = ("\n" + text).find(key);
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(text.c_str() + at + key.size() - 1, nullptr);
}

std::string onPath(const char* program) {
  auto r = testsupport::shell(std::string("command -v ") + program + " 2>/dev/null");
  if (r.status != 0) return "";
  while (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
  return r.output;
}

// One figure the known load must produce: its series in the exposition (also the Prometheus
// query), and the element of the status page that shows it with the text it must show.
struct Expected {
  std::string series;
  double value;
  std::string pageId;
  std::string pageText;
};

// The proxy and its peers, and the load run through it once for the whole suite.
class KnownLoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!kWorld.problem().empty()) return;
    dns_ = std::make_unique<testsupport::FakeDnsServer>(
        kDnsServer, 53, [](const std::string& query, std::size_t) {
          using namespace testsupport::dnsbytes;
          testsupport::DnsAction a;
          if (query.find(labels(kKnownName)) != std::string::npos) {
            a.send = frame(reply(query, kAnswer, {aRecord(kKnownName, 127, 0, 0, 1, 300)}));
          } else {
            a.send = frame(reply(query, kNameError, {}));
          }
          return a;
        });
    origin_ = std::make_unique<testsupport::RecordingOrigin>(
        [](const testsupport::RecordingOrigin::Request& r) {
          testsupport::RecordingOrigin::Answer a;
          const std::string body = r.target == "/missing" ? "no such page\n" : "hello there\n";
          a.bytes =
              std::string(r.target == "/missing" ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 200 OK") +
              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
          return a;
        });
    echo_ = std::make_unique<testsupport::EchoServer>();
    metricsPort_ = testsupport::closedPort();
    proxyPort_ = testsupport::closedPort();
    testsupport::Process::Options opts;
    opts.env = {{"TAMSEL_METRICS_LISTEN", "127.0.0.1:" + std::to_string(metricsPort_)}};
    proxy_ = std::make_unique<testsupport::Process>(testsupport::Process::start(
        {testsupport::proxyBinary(), "-ip", "127.0.0.1", "-dns", kDnsServer, "-listen",
         "127.0.0.1:" + std::to_string(proxyPort_)},
        opts));
    if (!proxy_->waitFor("TamselProxy listen on")) return;
    runLoad();
  }
  static void TearDownTestSuite() {
    proxy_.reset();
    echo_.reset();
    origin_.reset();
    dns_.reset();
  }

  // Eight plain requests on one connection (five 200s, two 404s, one name nobody knows), three
  // tunnels that move known bytes, and one tunnel to the unknown name.
  static void runLoad() {
    const std::string origin =
        std::string("http://") + kKnownName + ":" + std::to_string(origin_->port());
    {
      RawClient c(proxyPort_);
      const std::vector<std::string> targets = {
          origin + "/a",       origin + "/b",
          origin + "/missing", origin + "/c",
          origin + "/missing", origin + "/d",
          origin + "/e",       std::string("http://") + kUnknownName + "/x"};
      for (const auto& t : targets) {
        c.send("GET " + t + " HTTP/1.1\r\nHost: x\r\n\r\n");
        const auto reply = c.readReply();
        if (!reply.complete) return;
        plainBodyBytes_ += reply.body.size();
      }
    }
    // By name: the origin's address, now in the cache.
    const std::string echoAt =
        std::string(kKnownName) + ":" + std::to_string(echo_->endpoint().port());
    for (int i = 0; i < 3; ++i) {
      RawClient c(proxyPort_);
      c.send("CONNECT " + echoAt + " HTTP/1.1\r\nHost: " + echoAt + "\r\n\r\n");
      if (c.readReply(true).statusLine.find(" 200") == std::string::npos) return;
      const std::string payload(100 * (i + 1), 'x');
      c.send(payload);
      if (c.recvExactly(payload.size()) != payload) return;
      c.shutdownSend();
      c.recvToEnd();
      tunnelBytes_ += payload.size();
    }
    {
      RawClient c(proxyPort_);
      const std::string target = std::string(kUnknownName) + ":443";
      c.send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
      if (c.readReply(true).statusLine.find(" 502") == std::string::npos) return;
    }
    loadRan_ = true;
  }

  // The exposition once the proxy has seen every client connection close.
  static std::string settledScrape() {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    do {
      text = httpGet(metricsPort_, "/metrics");
      if (seriesValue(text.substr(text.find('\n') + 1), "tamsel_client_connections_open") == 0.0 &&
          seriesValue(text.substr(text.find('\n') + 1), "tamsel_tunnels_open") == 0.0) {
        break;
      }
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return text.substr(text.find('\n') + 1);
  }

  static std::vector<Expected> expected() {
    return {
        {R"(tamsel_requests_total{method="GET",code="2xx"})", 5, "req-GET-2xx", "5"},
        {R"(tamsel_requests_total{method="GET",code="4xx"})", 2, "req-GET-4xx", "2"},
        {R"(tamsel_requests_total{method="GET",code="5xx"})", 1, "req-GET-5xx", "1"},
        {R"(tamsel_requests_total{method="CONNECT",code="2xx"})", 3, "req-CONNECT-2xx", "3"},
        {R"(tamsel_requests_total{method="CONNECT",code="5xx"})", 1, "req-CONNECT-5xx", "1"},
        {"tamsel_tunnels_opened_total", 3, "tunnels-opened", "3"},
        {R"(tamsel_tunnels_failed_total{reason="dns"})", 1, "tunnels-failed-dns", "1"},
        {"tamsel_tunnels_open", 0, "tunnels-open", "0"},
        {R"(tamsel_client_bytes_total{direction="from_client",path="tunnel"})",
         static_cast<double>(tunnelBytes_), "tunnel-bytes-from-client",
         std::to_string(tunnelBytes_) + " B"},
        {R"(tamsel_client_bytes_total{direction="to_client",path="plain"})",
         static_cast<double>(plainBodyBytes_), "bytes-to-client",
         std::to_string(plainBodyBytes_) + " B"},
        {"tamsel_client_connections_accepted_total", 5, "clients-accepted", "5"},
        {"tamsel_client_connections_open", 0, "clients-open", "0"},
        {R"(tamsel_dns_queries_total{server="127.0.0.2",outcome="answer"})", 1,
         "dns-127.0.0.2-answer", "1"},
        // The unknown name is asked for twice: a name error is not kept.
        {R"(tamsel_dns_queries_total{server="127.0.0.2",outcome="nxdomain"})", 2,
         "dns-127.0.0.2-nxdomain", "2"},
        {"tamsel_dns_cache_entries", 1, "dns-cache-entries", "1"},
        // The origin's name is looked up once for its one connection, then found in the cache
        // by the three tunnels.
        {"tamsel_dns_cache_hits_total", 3, "dns-cache-hits", "3"},
        {"tamsel_dns_cache_misses_total", 3, "dns-cache-misses", "3"},
        {"tamsel_dns_system_fallbacks_total", 2, "dns-system-fallbacks", "2"},
        {"tamsel_origin_connections_dialled_total", 1, "origin-dialled", "1"},
        {"tamsel_origin_connections_reused_total", 6, "origin-reused", "6"},
        {"tamsel_origin_connections_idle", 1, "origin-idle", "1"},
        {"tamsel_request_duration_seconds_count", 8, "latency-count", "8"},
    };
  }

  void requireLoad() {
    ASSERT_EQ(kWorld.problem(), "") << "the private namespaces are needed";
    ASSERT_TRUE(proxy_) << "the proxy did not start";
    ASSERT_TRUE(loadRan_) << "the known load did not run through; proxy said:\n" << proxy_->err();
  }

  static inline std::unique_ptr<testsupport::FakeDnsServer> dns_;
  static inline std::unique_ptr<testsupport::RecordingOrigin> origin_;
  static inline std::unique_ptr<testsupport::EchoServer> echo_;
  static inline std::unique_ptr<testsupport::Process> proxy_;
  static inline std::uint16_t proxyPort_ = 0;
  static inline std::uint16_t metricsPort_ = 0;
  static inline std::size_t plainBodyBytes_ = 0;
  static inline std::size_t tunnelBytes_ = 0;
  static inline bool loadRan_ = false;
};

TEST_F(KnownLoad, ScrapeHoldsTheCountsAndPromtoolAcceptsIt) {
  requireLoad();
  const std::string text = settledScrape();
  for (const auto& e : expected()) {
    SCOPED_TRACE(e.series);
    EXPECT_EQ(seriesValue(text, e.series), e.value);
  }
  const auto fds = seriesValue(text, "tamsel_process_open_fds");
  ASSERT_TRUE(fds.has_value());
  // The Windows program counts its handles; Wine's count is always 0, so a program started
  // through a runner (the .exe under Wine) only has to show the figure.
  if (testsupport::proxyCommand().size() == 1) {
    EXPECT_GT(*fds, 5);
  }
  EXPECT_GT(seriesValue(text, "tamsel_process_resident_memory_bytes").value_or(0), 1 << 20);

  const std::string promtool = onPath("promtool");
  if (promtool.empty()) GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  std::ofstream(dir.path + "/scrape.txt") << text;
  const auto checked =
      testsupport::shell(promtool + " check metrics < '" + dir.path + "/scrape.txt' 2>&1");
  EXPECT_EQ(checked.status, 0) << checked.output;
  EXPECT_EQ(checked.output, "") << "promtool's lint found something";
}

TEST_F(KnownLoad, PrometheusScrapesItAndAnswersQueriesWithTheCounts) {
  requireLoad();
  settledScrape();
  const std::string prometheus = onPath("prometheus");
  if (prometheus.empty()) GTEST_SKIP() << "prometheus is not installed (Debian package prometheus)";
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::uint16_t apiPort = testsupport::closedPort();
  std::ofstream(dir.path + "/prometheus.yml")
      << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
      << "scrape_configs:\n  - job_name: tamsel\n    static_configs:\n"
      << "      - targets: ['127.0.0.1:" << metricsPort_ << "']\n";
  testsupport::Process server = testsupport::Process::start(
      {prometheus, "--config.file=" + dir.path + "/prometheus.yml",
       "--storage.tsdb.path=" + dir.path + "/data",
       "--web.listen-address=127.0.0.1:" + std::to_string(apiPort), "--log.level=warn"});

  // PromQL sees a series by name and labels, as the exposition writes it.
  for (const auto& e : expected()) {
    SCOPED_TRACE(e.series);
    std::string query;
    for (char ch : e.series) {
      if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '_') {
        query += ch;
      } else {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(ch));
        query += hex;
      }
    }
    // Until Prometheus is up and has scraped once: bounded by time.
    std::string answer;
    const std::string want = "\"" + std::to_string(static_cast<long long>(e.value)) + "\"]";
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    do {
      answer = httpGet(apiPort, "/api/v1/query?query=" + query);
      if (answer.find(want) != std::string::npos) break;
      std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_NE(answer.find("\"status\":\"success\""), std::string::npos) << answer;
    EXPECT_NE(answer.find(want), std::string::npos) << answer;
  }
}

TEST_F(KnownLoad, StatusPageShowsTheCountsInHeadlessChromium) {
  requireLoad();
  settledScrape();
  // The page itself, as served.
  const std::string page = httpGet(metricsPort_, "/");
  ASSERT_EQ(page.rfind("HTTP/1.1 200 OK\n", 0), 0u) << page.substr(0, 100);
  EXPECT_NE(page.find("<title>TamselProxy status</title>"), std::string::npos);

  std::string chromium = onPath("chromium");
  if (chromium.empty()) chromium = onPath("chromium-browser");
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (Debian package chromium)";
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  // The DOM after the page's script has fetched /metrics and filled in the figures.
  const auto run = testsupport::shell(
      "HOME='" + dir.path + "' timeout 60 " + chromium +
      " --headless --no-sandbox --disable-gpu --no-first-run --user-data-dir='" + dir.path +
      "/profile' --virtual-time-budget=5000 --dump-dom http://127.0.0.1:" +
      std::to_string(metricsPort_) + "/ 2>/dev/null");
  ASSERT_EQ(run.status, 0);
  const std::string& dom = run.output;
  EXPECT_NE(dom.find("Updated "), std::string::npos) << dom.substr(0, 2000);
  for (const auto& e : expected()) {
    SCOPED_TRACE(e.pageId);
    EXPECT_NE(dom.find("id=\"" + e.pageId + "\">" + e.pageText + "</td>"), std::string::npos);
  }
}

// A metrics address that cannot be served ends start-up with one line and status 1, before the
// banner: the proxy never runs without the metrics it was asked for.
// Last of the known-load tests: it adds a tunnel to the counts the others check when the program
// runs them in one process.
// A tunnel runs on by itself once answered: while it is open it counts as an open tunnel and its
// client as an open connection, and its request is counted when it ends.
TEST_F(KnownLoad, AnOpenTunnelAndItsClientCountAsOpenUntilTheyEnd) {
  requireLoad();
  settledScrape();
  const std::string echoAt =
      std::string(kKnownName) + ":" + std::to_string(echo_->endpoint().port());
  RawClient c(proxyPort_);
  c.send("CONNECT " + echoAt + " HTTP/1.1\r\nHost: " + echoAt + "\r\n\r\n");
  ASSERT_NE(c.readReply(true).statusLine.find(" 200"), std::string::npos);
  c.send("ping");
  ASSERT_EQ(c.recvExactly(4), "ping");
  const std::string text = httpGet(metricsPort_, "/metrics");
  const std::string open = text.substr(text.find('\n') + 1);
  EXPECT_EQ(seriesValue(open, "tamsel_tunnels_open"), 1.0);
  EXPECT_EQ(seriesValue(open, "tamsel_client_connections_open"), 1.0);
  EXPECT_EQ(seriesValue(open, R"(tamsel_requests_total{method="CONNECT",code="2xx"})"), 3.0);
  c.shutdownSend();
  c.recvToEnd();
  const std::string after = settledScrape();
  EXPECT_EQ(seriesValue(after, "tamsel_tunnels_open"), 0.0);
  EXPECT_EQ(seriesValue(after, "tamsel_client_connections_open"), 0.0);
  EXPECT_EQ(seriesValue(after, R"(tamsel_requests_total{method="CONNECT",code="2xx"})"), 4.0);
}

TEST(MetricsStartUp, AnAddressThatCannotServeEndsStartUp) {
  ASSERT_EQ(kWorld.problem(), "") << "the private namespaces are needed";
  const std::uint16_t port = testsupport::closedPort();
  const std::string proxyAt = "127.0.0.1:" + std::to_string(port);
  struct Case {
    const char* name;
    std::string value;
    std::string line;
  };
  const Case kCases[] = {
      {"the proxy's own address", proxyAt, "metrics: listen tcp " + proxyAt + ": "},
      {"the proxy's port on every address", "0.0.0.0:" + std::to_string(port), "metrics: "},
      {"no port", "127.0.0.1",
       "invalid TAMSEL_METRICS_LISTEN \"127.0.0.1\": not a listen address HOST:PORT"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testsupport::Process::Options opts;
    opts.env = {{"TAMSEL_METRICS_LISTEN", c.value}};
    auto p = testsupport::Process::start(
        {testsupport::proxyBinary(), "-ip", "127.0.0.1", "-dns", kDnsServer, "-listen", proxyAt},
        opts);
    EXPECT_EQ(p.wait(), 1);
    EXPECT_NE(p.err().find(c.line), std::string::npos) << p.err();
    EXPECT_EQ(p.err().find("TamselProxy listen on"), std::string::npos) << p.err();
  }
}

}  // namespace
