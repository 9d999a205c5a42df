// The proxy as a user installs it: `cmake --install` of this build tree into a temporary prefix,
// then the installed binary, manual page and systemd unit.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/curl.hpp"
#include "support/process.hpp"
#include "support/raw_socket.hpp"
#include "support/shell.hpp"
#include "support/test_ca.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::Process;
using testsupport::shell;

// The usage text as README.md shows it: the indented block right after "## Options".
std::string readmeUsage() {
  std::ifstream in(std::string(TAMSEL_SOURCE_DIR) + "/README.md");
  std::string line, usage;
  bool inOptions = false;
  while (std::getline(in, line)) {
    if (line == "## Options") {
      inOptions = true;
    } else if (inOptions && line.rfind("    ", 0) == 0) {
      usage += line.substr(4) + "\n";
    } else if (inOptions && !usage.empty()) {
      break;
    }
  }
  return usage;
}

using testsupport::executable;

// The value of the first `key=` line of a unit file, "" when there is none.
std::string unitValue(const std::string& unit, const std::string& key) {
  std::istringstream in(unit);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Starts the proxy as systemd starts `unit` (instance `instance` of a template, "" for a plain
// unit): the unit's Environment= first, then its EnvironmentFile=, then ExecStart= with ${NAME}
// and $NAME taken from them, in an otherwise empty environment. These lines of the units are
// plain sh words (double quotes keep a value with blanks in one word, $OPTIONS is split at
// blanks), so sh reads them as systemd does.
Process startAsUnit(const std::string& unit, const std::string& instance) {
  const std::string envFile = replaceAll(unitValue(unit, "EnvironmentFile"), "%i", instance);
  const bool optional = envFile.rfind("-", 0) == 0;
  const std::string path = optional ? envFile.substr(1) : envFile;
  const std::string script = "set -e; export " + unitValue(unit, "Environment") + "; set -a; " +
                             (optional ? "[ ! -e '" + path + "' ] || " : "") + ". '" + path +
                             "'; set +a; exec " + unitValue(unit, "ExecStart");
  return Process::start({"/usr/bin/env", "-i", "/bin/sh", "-c", script});
}

// A loopback origin that answers one request with `body` and tells which address the connection
// came from.
class OneAnswerOrigin {
 public:
  explicit OneAnswerOrigin(std::string body)
      : serve_([this, body] {
          auto conn = listener_.accept(10s);
          if (!conn.valid()) return;
          from_ = conn.peerHost();
          if (conn.readHead(5s).find("\r\n\r\n") == std::string::npos) return;
          conn.sendAll("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n" + body);
          conn.readToEnd(2s);
        }) {}
  ~OneAnswerOrigin() {
    if (serve_.joinable()) serve_.join();
  }
  std::string address() const { return listener_.address(); }
  // The address the proxy connected from; waits for the one connection to end.
  std::string from() {
    if (serve_.joinable()) serve_.join();
    return from_;
  }

 private:
  testsupport::RawListener listener_;
  std::string from_;
  std::thread serve_;
};

class InstalledTree : public ::testing::Test {
 protected:
  // One install for the whole suite: every test looks at the same tree.
  static void SetUpTestSuite() {
    std::signal(SIGPIPE, SIG_IGN);
    prefix_ = new testsupport::TempDir();
    install_ = shell(std::string(TAMSEL_CMAKE) + " --install " + TAMSEL_BUILD_DIR + " --prefix " +
                     prefix_->path());
  }
  static void TearDownTestSuite() {
    delete prefix_;
    prefix_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(install_.status, 0) << install_.output; }

  static std::string at(const std::string& rel) { return prefix_->path() + "/" + rel; }

  static testsupport::TempDir* prefix_;
  static testsupport::ShellRun install_;
};

testsupport::TempDir* InstalledTree::prefix_ = nullptr;
testsupport::ShellRun InstalledTree::install_;

TEST_F(InstalledTree, PutsEachFileInItsPlace) {
  EXPECT_TRUE(executable(at("bin/tamsel-proxy")));
  for (const char* file :
       {"share/man/man1/tamsel-proxy.1.gz", "share/doc/tamsel-proxy/copyright",
        "share/doc/tamsel-proxy/changelog.gz", "lib/systemd/system/tamsel-proxy.service",
        "lib/systemd/system/tamsel-proxy@.service", "etc/default/tamsel-proxy",
        "etc/logrotate.d/tamsel-proxy"}) {
    struct stat st {};
    EXPECT_EQ(::stat(at(file).c_str(), &st), 0) << file;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << file;
  }
  // The instances' settings directory starts empty.
  EXPECT_TRUE(std::filesystem::is_directory(at("etc/tamsel-proxy")));
  EXPECT_TRUE(std::filesystem::is_empty(at("etc/tamsel-proxy")));

  // Both units start the installed binary of this prefix; each reads its own settings file and
  // writes its logs to a directory of its own.
  struct UnitCase {
    const char* file;
    std::string settings;
    const char* logs;
  };
  const UnitCase units[] = {
      {"tamsel-proxy.service", "-" + at("etc/default/tamsel-proxy"), "tamsel-proxy"},
      {"tamsel-proxy@.service", at("etc/tamsel-proxy/%i.conf"), "tamsel-proxy-%i"},
  };
  for (const auto& u : units) {
    SCOPED_TRACE(u.file);
    const std::string unit = prefix_->read(std::string("lib/systemd/system/") + u.file);
    EXPECT_EQ(unitValue(unit, "ExecStart"), at("bin/tamsel-proxy") + " \"-dns=${DNS}\" $OPTIONS");
    EXPECT_EQ(unitValue(unit, "EnvironmentFile"), u.settings);
    EXPECT_EQ(unitValue(unit, "LogsDirectory"), u.logs);
  }
  EXPECT_NE(prefix_->read("etc/default/tamsel-proxy").find("\nOPTIONS=\""), std::string::npos);
  // Compressed with gzip's most compression and without a time stamp (bytes 4 to 7 of the
  // header are the time).
  for (const char* gz :
       {"share/man/man1/tamsel-proxy.1.gz", "share/doc/tamsel-proxy/changelog.gz"}) {
    const std::string head = prefix_->read(gz).substr(0, 10);
    ASSERT_EQ(head.size(), 10u) << gz;
    EXPECT_EQ(head.substr(0, 2), "\x1f\x8b") << gz;
    EXPECT_EQ(head.substr(4, 4), std::string(4, '\0')) << gz;
    EXPECT_EQ(head[8], '\x02') << gz << ": not the most compression";
  }
  // The changelog is in Debian's format, its latest entry first.
  const auto changelog = shell("gzip -dc " + at("share/doc/tamsel-proxy/changelog.gz"));
  ASSERT_EQ(changelog.status, 0);
  EXPECT_TRUE(std::regex_search(
      changelog.output, std::regex("^tamsel-proxy \\([0-9.]+\\) unstable; urgency=medium\n")))
      << changelog.output;
}

TEST_F(InstalledTree, TheInstalledBinaryPrintsTheReadmesUsageText) {
  const std::string usage = readmeUsage();
  ASSERT_NE(usage.find("Usage of tamsel-proxy:\n"), std::string::npos) << usage;
  // Found through PATH, as an installed command is, so the program name is the bare name.
  auto p = Process::start(
      {"/usr/bin/env", "PATH=" + at("bin") + ":/usr/bin:/bin", "tamsel-proxy", "-h"});
  EXPECT_EQ(p.wait(), 2);
  EXPECT_EQ(p.err(), usage);
}

TEST_F(InstalledTree, TheInstalledBinaryServesARequestFromALoopbackOrigin) {
  testsupport::RawListener origin;
  std::thread serve([&origin] {
    auto conn = origin.accept(10s);
    std::string head;
    while (conn.valid() && head.find("\r\n\r\n") == std::string::npos) {
      const std::string byte = conn.readExact(1);
      if (byte.empty()) return;
      head += byte;
    }
    conn.sendAll(
        "HTTP/1.1 200 OK\r\nContent-Length: 16\r\nConnection: close\r\n\r\nfrom the origin\n");
    conn.readToEnd(2s);
  });
  const auto port = testsupport::closedPort();
  auto proxy = Process::start({at("bin/tamsel-proxy"), "-ip", "127.0.0.1", "-listen",
                               "127.0.0.1:" + std::to_string(port), "-dns", "127.0.0.1"});
  ASSERT_TRUE(proxy.waitFor("TamselProxy listen on 127.0.0.1:" + std::to_string(port) +
                            " outgoing from 127.0.0.1"))
      << proxy.err();
  // A numeric host: no DNS query is made.
  auto run = testsupport::curlThrough(port, "http://" + origin.address() + "/page");
  serve.join();
  EXPECT_EQ(run.status, 0) << run.output << proxy.err();
  EXPECT_EQ(run.output, "from the origin\n");
  proxy.kill();
}

TEST_F(InstalledTree, TheManualPageRendersWithoutWarningsAndShowsTheUsageText) {
  if (!executable("/usr/bin/man")) GTEST_SKIP() << "man is not installed (Debian package man-db)";
  const std::string page = at("share/man/man1/tamsel-proxy.1.gz");
  const auto warnings =
      shell("MANWIDTH=100 LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l " + page + " 2>&1 >/dev/null");
  EXPECT_EQ(warnings.status, 0);
  EXPECT_EQ(warnings.output, "");
  // Rendered for a plain terminal, the page holds the usage text line by line: every option with
  // its default.
  const auto text = shell("MANWIDTH=100 LC_ALL=C man -E ascii -l " + page + " | col -bx");
  ASSERT_EQ(text.status, 0) << text.output;
  std::istringstream usage(readmeUsage());
  for (std::string line; std::getline(usage, line);) {
    EXPECT_NE(text.output.find(line), std::string::npos) << line;
  }
  for (const char* word : {"HTTP_PROXY",
                           "HTTPS_PROXY",
                           "NO_PROXY",
                           "SSL_CERT_FILE",
                           "SSL_CERT_DIR",
                           "EXIT STATUS",
                           "EXAMPLES",
                           "Half-close",
                           "Byte ranges",
                           "TAMSEL_DNS_STRICT=1",
                           "TAMSEL_DNS_TTL=1",
                           "TAMSEL_BIND_DEVICE=1",
                           "TAMSEL_ALLOW_CLIENTS=",
                           "TAMSEL_CONNECT_PORTS=",
                           "TAMSEL_DENY_DESTINATIONS=",
                           "TAMSEL_ACCESS_LOG=",
                           "TAMSEL_CONNECT_TIMEOUT=",
                           "TAMSEL_IDLE_TIMEOUT=",
                           "TAMSEL_HEAD_TIMEOUT=",
                           "TAMSEL_MAX_IDLE=",
                           "TAMSEL_HEAD_MEMORY=",
                           "TAMSEL_DNS_CACHE_MAX=",
                           "tamsel-proxy@vpn",
                           "/etc/tamsel-proxy/vpn.conf",
                           "/etc/logrotate.d/tamsel-proxy"}) {
    EXPECT_NE(text.output.find(word), std::string::npos) << word;
  }
  // The proxy has access control of its own now; the page must not deny it.
  EXPECT_EQ(text.output.find("no access control"), std::string::npos);
}

TEST_F(InstalledTree, SystemdAcceptsTheInstalledUnits) {
  if (!executable("/usr/bin/systemd-analyze")) {
    GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
  }
  // An instance is checked through its template: systemd reads tamsel-proxy@.service for
  // tamsel-proxy@vpn.service from the same directory.
  for (const char* unit : {"tamsel-proxy.service", "tamsel-proxy@vpn.service"}) {
    SCOPED_TRACE(unit);
    // MANPATH lets the check of Documentation=man:tamsel-proxy(1) find the installed page.
    const auto run =
        shell("MANPATH=" + at("share/man") + ": SYSTEMD_LOG_COLOR=0 " + "systemd-analyze verify " +
              at(std::string("lib/systemd/system/") + unit) + " 2>&1");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, "");
  }
}

// Two instances of the template unit, each started with its command line from its own settings
// file, serve side by side: each listens where its file says and connects out of its own address.
TEST_F(InstalledTree, TemplateInstancesServeWithTheirOwnListenAndOutgoingAddresses) {
  struct InstanceCase {
    const char* name;
    const char* outgoing;
  };
  const InstanceCase cases[] = {{"vpn", "127.0.0.1"}, {"lan", "127.0.0.2"}};
  const std::string unit = prefix_->read("lib/systemd/system/tamsel-proxy@.service");
  std::vector<Process> proxies;
  std::vector<std::uint16_t> ports;
  for (const auto& c : cases) {
    ports.push_back(testsupport::closedPort());
    prefix_->write(std::string("etc/tamsel-proxy/") + c.name + ".conf",
                   std::string("OPTIONS=\"-ip ") + c.outgoing + " -listen 127.0.0.1:" +
                       std::to_string(ports.back()) + "\"\nDNS=\"127.0.0.1\"\n");
    proxies.push_back(startAsUnit(unit, c.name));
  }
  for (std::size_t i = 0; i < proxies.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(proxies[i].waitFor("TamselProxy listen on 127.0.0.1:" + std::to_string(ports[i]) +
                                   " outgoing from " + cases[i].outgoing))
        << proxies[i].err();
  }
  for (std::size_t i = 0; i < proxies.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    OneAnswerOrigin origin(std::string("for ") + cases[i].name + "\n");
    auto run = testsupport::curlThrough(ports[i], "http://" + origin.address() + "/");
    EXPECT_EQ(run.status, 0) << run.output << proxies[i].err();
    EXPECT_EQ(run.output, std::string("for ") + cases[i].name + "\n");
    EXPECT_EQ(origin.from(), cases[i].outgoing);
  }
  for (auto& p : proxies) p.kill();
  for (const auto& c : cases)
    std::filesystem::remove(at(std::string("etc/tamsel-proxy/") + c.name + ".conf"));
}

// The settings file as shipped, with only an outgoing and a listen address added (as the
// administrator must), keeps tunnels to port 443 and keeps clients away from this host.
TEST_F(InstalledTree, TheShippedSettingsRefuseOtherTunnelPortsAndLoopbackDestinations) {
  const std::string shipped = prefix_->read("etc/default/tamsel-proxy");
  const std::string options = "\nOPTIONS=\"-listen localhost:8080\"\n";
  ASSERT_NE(shipped.find(options), std::string::npos) << shipped;
  const auto port = testsupport::closedPort();
  testsupport::TempDir etc;
  etc.write("tamsel-proxy", replaceAll(shipped, options,
                                       "\nOPTIONS=\"-ip 127.0.0.1 -listen 127.0.0.1:" +
                                           std::to_string(port) + "\"\nDNS=127.0.0.1\n"));
  const std::string unit = replaceAll(prefix_->read("lib/systemd/system/tamsel-proxy.service"),
                                      at("etc/default/tamsel-proxy"), etc.path() + "/tamsel-proxy");
  auto proxy = startAsUnit(unit, "");
  ASSERT_TRUE(proxy.waitFor("TamselProxy listen on 127.0.0.1:" + std::to_string(port)))
      << proxy.err();

  testsupport::RawListener origin;  // would see a connection if the proxy dialled
  const std::string target = origin.address();
  struct RefusalCase {
    std::string request;
    const char* why;
  };
  const RefusalCase cases[] = {
      {"CONNECT 127.0.0.1:22 HTTP/1.1\r\nHost: 127.0.0.1:22\r\n\r\n", "a tunnel to SSH"},
      {"CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n",
       "a tunnel to a port other than 443"},
      {"CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\n\r\n",
       "a tunnel to port 443 of this host"},
      {"GET http://" + target + "/ HTTP/1.1\r\nHost: " + target + "\r\n\r\n",
       "a plain request to this host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto client = testsupport::RawSocket::connect(port);
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(client.sendAll(c.request));
    const std::string head = client.readHead(5s);
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 403 Forbidden") << head;
    EXPECT_FALSE(origin.accept(200ms).valid());
  }
  proxy.kill();
}

// The logrotate snippet as installed: logrotate accepts it, and a rotation moves each unit's
// access log aside and has that unit's proxy write a new one. Here the logs live in a temporary
// directory instead of /var/log, and `systemctl` is a stand-in whose reload runs the installed
// unit's ExecReload= for the proxy started for the unit it names.
TEST_F(InstalledTree, TheLogrotateSnippetRotatesEachUnitsAccessLogAndReopensIt) {
  if (!executable("/usr/sbin/logrotate")) {
    GTEST_SKIP() << "logrotate is not installed (Debian package logrotate)";
  }
  const std::string snippet = prefix_->read("etc/logrotate.d/tamsel-proxy");
  testsupport::TempDir work;
  const auto check = shell("logrotate -d -s " + work.path() + "/state " +
                           at("etc/logrotate.d/tamsel-proxy") + " 2>&1");
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_NE(check.output.find("/var/log/tamsel-proxy/access.log"), std::string::npos)
      << check.output;
  EXPECT_NE(check.output.find("/var/log/tamsel-proxy-*/access.log"), std::string::npos)
      << check.output;

  const std::string logs = work.path() + "/log";
  work.write("logrotate.conf", replaceAll(snippet, "/var/log/", logs + "/"));
  work.write(
      "bin/systemctl",
      "#!/bin/sh\n"
      "# systemctl --quiet is-active UNIT | systemctl reload UNIT (runs the unit's ExecReload=)\n"
      "for a; do unit=$a; done\n"
      "echo \"$*\" >>'" +
          work.path() +
          "/systemctl.log'\n"
          "pid=$(cat '" +
          work.path() +
          "/run/'\"$unit\") || exit 3\n"
          "file=${unit%%@*}; case $unit in *@*) file=$file@.service ;; esac\n"
          "case \"$*\" in\n"
          "'--quiet is-active '*) exit 0 ;;\n"
          "'reload '*) MAINPID=$pid; eval \"exec $(sed -n 's/^ExecReload=//p' '" +
          at("lib/systemd/system") +
          "/'\"$file\")\" ;;\n"
          "esac\n"
          "exit 1\n");
  ASSERT_EQ(::chmod((work.path() + "/bin/systemctl").c_str(), 0755), 0);

  struct LogCase {
    const char* unit;
    const char* dir;
  };
  const LogCase cases[] = {{"tamsel-proxy.service", "tamsel-proxy"},
                           {"tamsel-proxy@vpn.service", "tamsel-proxy-vpn"}};
  std::vector<Process> proxies;
  std::vector<std::uint16_t> ports;
  for (const auto& c : cases) {
    std::filesystem::create_directories(logs + "/" + c.dir);
    ports.push_back(testsupport::closedPort());
    Process::Options opts;
    opts.env = {{"TAMSEL_ACCESS_LOG", logs + "/" + c.dir + "/access.log"}};
    proxies.push_back(
        Process::start({at("bin/tamsel-proxy"), "-ip", "127.0.0.1", "-listen",
                        "127.0.0.1:" + std::to_string(ports.back()), "-dns", "127.0.0.1"},
                       opts));
    ASSERT_TRUE(proxies.back().waitFor("TamselProxy listen on")) << proxies.back().err();
    work.write(std::string("run/") + c.unit, std::to_string(proxies.back().pid()));
  }

  // A request to a closed port gets its 500 answer and one access line with the target's path.
  const auto closed = std::to_string(testsupport::closedPort());
  auto request = [&](std::size_t i, const std::string& path) {
    testsupport::curlThrough(ports[i], "http://127.0.0.1:" + closed + path);
  };
  // Waits (a bounded while) until `file` holds `text`: the access log is written by a thread of
  // the proxy's own.
  auto logged = [&](const std::string& file, const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (work.read(file).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  };
  for (std::size_t i = 0; i < proxies.size(); ++i) {
    request(i, "/before-rotation");
    ASSERT_TRUE(logged(std::string("log/") + cases[i].dir + "/access.log", "/before-rotation"));
  }

  const auto rotate = shell("PATH=" + work.path() + "/bin:$PATH logrotate -f -s " + work.path() +
                            "/state " + work.path() + "/logrotate.conf 2>&1");
  ASSERT_EQ(rotate.status, 0) << rotate.output;
  for (std::size_t i = 0; i < proxies.size(); ++i) {
    SCOPED_TRACE(cases[i].unit);
    const std::string dir = std::string("log/") + cases[i].dir;
    EXPECT_NE(work.read(dir + "/access.log.1").find("/before-rotation"), std::string::npos);
    EXPECT_NE(work.read("systemctl.log").find(std::string("reload ") + cases[i].unit + "\n"),
              std::string::npos)
        << work.read("systemctl.log");
    request(i, "/after-rotation");
    EXPECT_TRUE(logged(dir + "/access.log", "/after-rotation")) << proxies[i].err();
    EXPECT_EQ(work.read(dir + "/access.log").find("/before-rotation"), std::string::npos);
    EXPECT_EQ(work.read(dir + "/access.log.1").find("/after-rotation"), std::string::npos);
  }
  for (auto& p : proxies) p.kill();
}

}  // namespace
