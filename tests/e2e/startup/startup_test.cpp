// Start-up as a user meets it: the built binary run as a subprocess.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <regex>

#include "support/private_net.hpp"
#include "support/process.hpp"
#include "support/raw_socket.hpp"

namespace {

using testsupport::Process;

const std::string kBin = testsupport::proxyBinary();

std::string usage() {
  return "Usage of " + kBin +
         ":\n"
         "  -dns=\"8.8.8.8 8.8.4.4\": dns servers\n"
         "  -if=\"\": outgoing interface\n"
         "  -ip=\"\": outgoing address\n"
         "  -listen=\"localhost:8080\": listen on address\n"
         "  -verbose=false: verbose output\n"
         "  -h   : show help usage\n";
}

std::vector<std::string> cmd(std::vector<std::string> args) {
  args.insert(args.begin(), kBin);
  return args;
}

using testsupport::kLogStamp;

TEST(CommandLine, HelpPrintsTheUsageTextAloneWithStatus2) {
  for (std::string word : {"-h", "-help", "--help", "--h"}) {
    SCOPED_TRACE(word);
    auto p = Process::start(cmd({word}));
    EXPECT_EQ(p.wait(), 2);
    EXPECT_EQ(p.err(), usage());
  }
}

TEST(CommandLine, ErrorsPrintOneLineThenTheUsageWithStatus2) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-ip", "127.0.0.1", "-listen"}, "flag needs an argument: -listen"},
      {{"-verbose=yes"}, "invalid boolean value \"yes\" for  -verbose: parse error"},
      {{"-verbose="}, "invalid boolean value \"\" for  -verbose: parse error"},
      // A switch never takes the next word, so -x is read as an option of its own.
      {{"-verbose", "-x"}, "flag provided but not defined: -x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto p = Process::start(cmd(c.args));
    EXPECT_EQ(p.wait(), 2);
    EXPECT_EQ(p.err(), c.line + "\n" + usage());
  }
}

TEST(StartUp, FailedChecksEndWithStatus1AndOneLoggedLine) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{}, "IP address or Interface must be specified"},
      {{"-listen", "127.0.0.1:0", "-dns", "1.1.1.1"}, "IP address or Interface must be specified"},
      {{"-ip", "127.0.0.1", "-dns", ""}, "DNS servers must be specified"},
      {{"-ip", "127.0.0.1", "-dns="}, "DNS servers must be specified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto p = Process::start(cmd(c.args));
    EXPECT_EQ(p.wait(), 1);
    EXPECT_TRUE(std::regex_match(p.err(), std::regex(kLogStamp + c.line + "\n"))) << p.err();
  }
}

TEST(StartUp, AnInvalidSettingInTheEnvironmentEndsWithStatus1) {
  auto p = Process::start(cmd({"-ip", "127.0.0.1", "-listen", "127.0.0.1:0"}),
                          {.env = {{"TAMSEL_CONNECT_PORTS", "443,smtp"}}});
  EXPECT_EQ(p.wait(), 1);
  EXPECT_TRUE(std::regex_match(
      p.err(),
      std::regex(kLogStamp + R"(invalid TAMSEL_CONNECT_PORTS "443,smtp": not a list of port numbers)"
                          "\n")))
      << p.err();
}

// Runs the proxy until its banner appears; returns the banner's values as logged.
std::string bannerOf(const std::vector<std::string>& args) {
  auto p = Process::start(cmd(args));
  std::smatch m;
  if (!p.waitFor("TamselProxy listen on")) return "no banner: " + p.err();
  std::string err = p.err();
  // Warnings about what was given may come first, each a line of its own.
  if (!std::regex_search(
          err, m,
          std::regex("(^|\n)" + kLogStamp + "TamselProxy listen on (.*) outgoing from (.*)\n"))) {
    return "bad banner: " + err;
  }
  return m[2].str() + " | " + m[3].str();
}

TEST(StartUp, BannerShowsTheValuesAsEnteredAndParsingRules) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string banner;
  };
  const Case cases[] = {
      {"plain", {"-ip", "127.0.0.1", "-listen", "127.0.0.1:0"}, "127.0.0.1:0 | 127.0.0.1"},
      {"two dashes and equals",
       {"--ip=127.0.0.1", "--listen=127.0.0.1:0"},
       "127.0.0.1:0 | 127.0.0.1"},
      {"later overrides earlier",
       {"-ip", "10.9.9.9", "-listen", "127.0.0.1:0", "-ip", "127.0.0.7"},
       "127.0.0.1:0 | 127.0.0.7"},
      {"address wins over a missing interface",
       {"-ip", "127.0.0.1", "-if", "no-such-if0", "-listen", "127.0.0.1:0"},
       "127.0.0.1:0 | 127.0.0.1"},
      {"-- is consumed and ends parsing",
       {"-ip", "127.0.0.1", "-listen", "127.0.0.1:0", "--", "-x"},
       "127.0.0.1:0 | 127.0.0.1"},
      {"a dash alone ends parsing",
       {"-ip", "127.0.0.1", "-listen", "127.0.0.1:0", "-", "-x"},
       "127.0.0.1:0 | 127.0.0.1"},
      {"a word without dash ends parsing",
       {"-ip", "127.0.0.1", "-listen", "127.0.0.1:0", "-verbose", "false", "-x"},
       "127.0.0.1:0 | 127.0.0.1"},
      {"an outgoing address that is no address only warns",
       {"-ip", "not-an-address", "-listen", "127.0.0.1:0"},
       "127.0.0.1:0 | not-an-address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bannerOf(c.args), c.banner);
  }
}

TEST(StartUp, ListenAddressInUseEndsWithStatus1) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  auto p = Process::start(cmd({"-ip", "127.0.0.1", "-listen", addr}));
  EXPECT_EQ(p.wait(), 1);
  EXPECT_TRUE(std::regex_search(
      p.err(), std::regex(kLogStamp + "listen tcp " + addr + ": bind: Address already in use\n")))
      << p.err();
  ::close(fd);
}

TEST(StartUp, RunningOutOfDescriptorsBacksOffAndRecovers) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer runtime needs descriptors of its own for its checks (a pipe per memory probe),
  // so it reports false faults in a process that has none left.
  GTEST_SKIP() << "not meaningful under the sanitizer runtime";
#endif
  const std::string addr = "127.0.0.1:" + std::to_string(testsupport::closedPort());
  auto p = Process::start(cmd({"-ip", "127.0.0.1", "-listen", addr}), {.openFileLimit = 40});
  ASSERT_TRUE(p.waitFor("TamselProxy listen on")) << p.err();
  const auto port = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  // Idle clients are held by the proxy, so its descriptors run out while they stay.
  std::vector<testsupport::RawSocket> idle;
  for (int i = 0; i < 60; ++i) {
    idle.push_back(testsupport::RawSocket::connect(port));
    ASSERT_TRUE(idle.back().valid());
  }
  ASSERT_TRUE(p.waitFor("retrying in 10ms")) << p.err();
  EXPECT_TRUE(
      std::regex_search(p.err(), std::regex(kLogStamp + "http: Accept error: accept tcp " + addr +
                                            ": accept4: Too many open files; retrying in 5ms\n")))
      << p.err();
  // The delay doubles up to one second and stays there while descriptors stay short.
  const std::string schedule[] = {"20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s"};
  for (const auto& d : schedule) ASSERT_TRUE(p.waitFor("retrying in " + d + "\n")) << p.err();
  for (int i = 0; i < 30 && p.err().find("retrying in 1s") == p.err().rfind("retrying in 1s");
       ++i) {
    p.waitFor("a line that never comes", std::chrono::milliseconds(100));
  }
  EXPECT_NE(p.err().find("retrying in 1s"), p.err().rfind("retrying in 1s")) << p.err();
  EXPECT_EQ(p.err().find("retrying in 2s"), std::string::npos) << p.err();
  idle.clear();
  // Once descriptors are free again the proxy serves new clients.
  auto client = testsupport::RawSocket::connect(port);
  ASSERT_TRUE(client.sendAll("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(client.readExact(17, std::chrono::seconds(5)), "HTTP/1.1 200 OK\r\n") << p.err();
  p.kill();
}

// Threads of a running process, from /proc.
std::size_t threadsOf(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    ++n;
  }
  return n;
}

// The number of event loops set is the number of threads serving: two more loops are two more
// threads, and one loop alone takes a burst of clients that arrive together and answers them all.
TEST(StartUp, EventLoopsSetHowManyThreadsServe) {
  std::map<int, std::size_t> threads;
  for (const int loops : {1, 3}) {
    SCOPED_TRACE(loops);
    const auto port = testsupport::closedPort();
    auto p = Process::start(
        cmd({"-ip", "127.0.0.1", "-listen", "127.0.0.1:" + std::to_string(port)}),
        {.env = {{"TAMSEL_EVENT_LOOPS", std::to_string(loops)}}});
    ASSERT_TRUE(p.waitFor("TamselProxy listen on")) << p.err();
    std::vector<testsupport::RawSocket> clients;
    for (int i = 0; i < 40; ++i) {
      clients.push_back(testsupport::RawSocket::connect(port));
      ASSERT_TRUE(clients.back().valid());
    }
    for (auto& c : clients) ASSERT_TRUE(c.sendAll("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n"));
    for (auto& c : clients) EXPECT_EQ(c.readExact(17), "HTTP/1.1 200 OK\r\n") << p.err();
    threads[loops] = threadsOf(p.pid());
    p.kill();
  }
  EXPECT_EQ(threads[3], threads[1] + 2);
}

// Interfaces are built in a network namespace private to this test process.
class Interfaces : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = testsupport::enterPrivateNetwork();
    if (!why.empty()) GTEST_SKIP() << why;
  }
};

// The names the proxy gives the links, from the line it ends with when no link has the name given
// (Windows lists each adapter there as "{GUID} (friendly name) first-address", the friendly name
// being the link's; Linux lists none and the names are the links' own), and the listing itself.
struct Adapters {
  std::string listing;                      // what follows "net: no such interface"
  std::map<std::string, std::string> name;  // link name -> name to give -if
  std::string of(const std::string& link) const {
    const auto it = name.find(link);
    return name.empty() ? link : it == name.end() ? "no adapter for " + link : it->second;
  }
};

Adapters listedAdapters() {
  auto p = Process::start(cmd({"-if", "no-such-if0", "-listen", "127.0.0.1:0"}));
  p.wait();
  Adapters a;
  std::smatch m;
  if (std::regex_search(p.err(), m, std::regex("net: no such interface(.*)\n"))) a.listing = m[1];
  const std::regex entry(R"((\{[^}]*\}) \(([^)]*)\) )");
  for (std::sregex_iterator it(a.listing.begin(), a.listing.end(), entry), end; it != end; ++it) {
    a.name[(*it)[2]] = (*it)[1];
  }
  return a;
}

std::string swapCase(std::string s) {
  for (char& c : s) {
    const auto u = static_cast<unsigned char>(c);
    c = std::isupper(u) ? static_cast<char>(std::tolower(u)) : static_cast<char>(std::toupper(u));
  }
  return s;
}

TEST_F(Interfaces, OutgoingAddressComesFromTheNamedInterface) {
  using testsupport::sh;
  ASSERT_EQ(sh("ip link add tpA type veth peer name tpB"), 0);
  // Documentation addresses, never routed anywhere: the namespace has no other links.
  ASSERT_EQ(sh("ip addr add 198.51.100.7/24 dev tpA"), 0);
  ASSERT_EQ(sh("ip addr add 203.0.113.9/24 dev tpA"), 0);
  ASSERT_EQ(sh("ip addr add 198.51.100.8/24 dev tpA"), 0);
  ASSERT_EQ(sh("ip link set tpA up && ip link set tpB up"), 0);

  const Adapters adapters = listedAdapters();
  const bool windowsNames = !adapters.name.empty();
  const std::string tpA = adapters.of("tpA");
  EXPECT_EQ(bannerOf({"-if", tpA, "-listen", "127.0.0.1:0"}), "127.0.0.1:0 | 198.51.100.7");
  if (windowsNames) {
    // An adapter with no address is listed with 0.0.0.0, and that address is taken as it is.
    EXPECT_EQ(bannerOf({"-if", adapters.of("tpB"), "-listen", "127.0.0.1:0"}),
              "127.0.0.1:0 | 0.0.0.0");
  } else {
    EXPECT_EQ(bannerOf({"-if", "lo", "-listen", "127.0.0.1:0"}), "127.0.0.1:0 | 127.0.0.1");
  }

  // Requests leave from the interface's first address.
  testsupport::RawListener origin("203.0.113.9");
  const std::uint16_t port = testsupport::closedPort();
  auto proxy = Process::start(cmd({"-if", tpA, "-listen", "127.0.0.1:" + std::to_string(port)}));
  ASSERT_TRUE(proxy.waitFor("TamselProxy listen on")) << proxy.err();
  auto client = testsupport::RawSocket::connect(port);
  ASSERT_TRUE(client.sendAll("GET http://" + origin.address() +
                             "/ HTTP/1.1\r\nHost: " + origin.address() + "\r\n\r\n"));
  auto accepted = origin.accept();
  ASSERT_TRUE(accepted.valid()) << proxy.err();
  EXPECT_EQ(accepted.peerHost(), "198.51.100.7");
  proxy.kill();

  struct Failure {
    const char* why;
    std::string name;
    std::string line;
  };
  std::vector<Failure> failures = {
      {"no such name", "no-such-if0", "net: no such interface" + adapters.listing},
      // Names are compared case-sensitively.
      {"another case", swapCase(tpA), "net: no such interface" + adapters.listing},
  };
  if (!windowsNames) failures.push_back({"no address", "tpB", "interface tpB has no IPv4 address"});
  for (const auto& f : failures) {
    SCOPED_TRACE(f.why);
    auto p = Process::start(cmd({"-if", f.name, "-listen", "127.0.0.1:0"}));
    EXPECT_EQ(p.wait(), 1);
    EXPECT_TRUE(std::regex_match(
        p.err(),
        std::regex(kLogStamp + std::regex_replace(f.line, std::regex(R"([{}().])"), R"(\$&)") + "\n")))
        << p.err();
  }
}

}  // namespace
