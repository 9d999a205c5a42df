// The proxy as a user installs it: `cmake --install` of this build tree into a temporary prefix,
// then the installed binary, manual page and systemd unit.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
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

bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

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
  for (const char* file : {"share/man/man1/tamsel-proxy.1",
                           "lib/systemd/system/tamsel-proxy.service", "etc/default/tamsel-proxy"}) {
    struct stat st {};
    EXPECT_EQ(::stat(at(file).c_str(), &st), 0) << file;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << file;
  }
  // The unit names the installed binary and settings file of this prefix.
  const std::string unit = prefix_->read("lib/systemd/system/tamsel-proxy.service");
  EXPECT_NE(unit.find("\nExecStart=" + at("bin/tamsel-proxy") + " \"-dns=${DNS}\" $OPTIONS\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("\nEnvironmentFile=-" + at("etc/default/tamsel-proxy") + "\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(prefix_->read("etc/default/tamsel-proxy").find("\nOPTIONS=\""), std::string::npos);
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
  const std::string page = at("share/man/man1/tamsel-proxy.1");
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
  for (const char* word : {"HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR",
                           "EXIT STATUS", "EXAMPLES", "Half-close", "Byte ranges",
                           "TAMSEL_DNS_STRICT=1", "TAMSEL_DNS_TTL=1", "TAMSEL_BIND_DEVICE=1",
                           "TAMSEL_ALLOW_CLIENTS=", "TAMSEL_CONNECT_PORTS=", "TAMSEL_DENY_DESTINATIONS=",
                           "TAMSEL_ACCESS_LOG=", "TAMSEL_CONNECT_TIMEOUT=", "TAMSEL_IDLE_TIMEOUT=",
                           "TAMSEL_HEAD_TIMEOUT=", "TAMSEL_MAX_IDLE=", "TAMSEL_HEAD_MEMORY=",
                           "TAMSEL_DNS_CACHE_MAX="}) {
    EXPECT_NE(text.output.find(word), std::string::npos) << word;
  }
}

TEST_F(InstalledTree, SystemdAcceptsTheInstalledUnit) {
  if (!executable("/usr/bin/systemd-analyze")) {
    GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
  }
  // MANPATH lets the check of Documentation=man:tamsel-proxy(1) find the installed page.
  const auto run =
      shell("MANPATH=" + at("share/man") + ": SYSTEMD_LOG_COLOR=0 " + "systemd-analyze verify " +
            at("lib/systemd/system/tamsel-proxy.service") + " 2>&1");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "");
}

}  // namespace
