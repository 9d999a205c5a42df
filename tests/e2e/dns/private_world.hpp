#pragma once

// Every test of this program runs in a network namespace of its own (so fake DNS servers can take
// port 53 on 127.0.0.2, 127.0.0.3, ...) and a mount namespace whose /etc/hosts knows one name
// that no fake DNS server knows, and whose /etc/resolv.conf points at loopback only.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "support/private_net.hpp"

namespace dnstest {

inline constexpr const char* kOutgoing = "127.0.0.9";
inline constexpr const char* kOrigin = "127.0.0.20";
/// Known only to the system's resolution (the private /etc/hosts), as kOrigin.
inline constexpr const char* kHostsOnlyName = "fallback.test";

inline std::string& setupProblem() {
  static std::string problem = "not set up";
  return problem;
}

inline std::string overrideEtcFile(const std::string& dir, const char* name,
                                   const std::string& text) {
  const std::string path = dir + "/" + name;
  std::ofstream(path) << text;
  const std::string target = std::string("/etc/") + name;
  if (::mount(path.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return "bind mount over " + target + ": " + std::strerror(errno);
  }
  return "";
}

class PrivateWorld : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string problem = testsupport::enterPrivateNetwork();
    if (problem.empty() && ::unshare(CLONE_NEWNS) != 0) {
      problem = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    }
    if (problem.empty() && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      problem = std::string("private mounts: ") + std::strerror(errno);
    }
    char dir[] = "/tmp/tamsel-dns-e2e-XXXXXX";
    if (problem.empty() && ::mkdtemp(dir) == nullptr) problem = "mkdtemp failed";
    if (problem.empty()) {
      problem = overrideEtcFile(
          dir, "hosts",
          "127.0.0.1 localhost\n" + std::string(kOrigin) + " " + kHostsOnlyName + "\n");
    }
    if (problem.empty()) problem = overrideEtcFile(dir, "resolv.conf", "nameserver 127.0.0.1\n");
    // The mounts keep the files alive; the directory itself is not needed any more.
    for (const char* name : {"/hosts", "/resolv.conf"}) ::unlink((std::string(dir) + name).c_str());
    ::rmdir(dir);
    setupProblem() = problem;
  }
};

inline const bool kWorldRegistered = (::testing::AddGlobalTestEnvironment(new PrivateWorld), true);

}  // namespace dnstest

/// Fails the test when the private namespaces could not be made (not root, no unshare).
#define REQUIRE_PRIVATE_WORLD() \
  ASSERT_EQ(dnstest::setupProblem(), "") << "the private namespaces are needed"
