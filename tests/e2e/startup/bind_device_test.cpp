// Start-up with TAMSEL_BIND_DEVICE=1: the interface must be named, and the process must be able to
// bind sockets to it, or start-up ends at once with one line and status 1.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace {

using testsupport::Process;

using testsupport::kLogStamp;

TEST(StartUp, BindDeviceNeedsAnInterfaceThatSocketsCanBeBoundTo) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;        // 1: ended at once; 0: still running after the banner
    std::string line;  // the one line written
  };
  const Case cases[] = {
      {"no -if", {"-ip", "127.0.0.1"}, 1, "TAMSEL_BIND_DEVICE=1 needs an interface given with -if"},
      {"an interface that does not exist, address given with -ip",
       {"-ip", "127.0.0.1", "-if", "no-such-if0"},
       1,
       "TAMSEL_BIND_DEVICE: cannot bind sockets to interface no-such-if0: No such device"},
      {"loopback", {"-if", "lo"}, 0, "TamselProxy listen on 127.0.0.1:0 outgoing from 127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {testsupport::proxyBinary(), "-listen", "127.0.0.1:0"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto p = Process::start(argv, {.env = {{"TAMSEL_BIND_DEVICE", "1"}}});
    if (c.status == 1) {
      EXPECT_EQ(p.wait(), 1);
    } else {
      ASSERT_TRUE(p.waitFor("\n")) << p.err();
      p.kill();
    }
    EXPECT_TRUE(std::regex_match(p.err(), std::regex(kLogStamp + c.line + "\n"))) << p.err();
  }
}

}  // namespace
