#pragma once

#include <gtest/gtest.h>

#include <string>

namespace testsupport {

/// Moves the calling test process into a network namespace of its own with loopback up, so the
/// whole of 127.0.0.0/8 and any links the test adds are private to it. Call before any thread
/// starts. Returns an explanation on failure (for GTEST_SKIP or a failure), empty on success.
std::string enterPrivateNetwork();

/// Runs a shell command (e.g. `ip addr add ...`) and returns its exit status.
int sh(const std::string& command);

/// Before the first test, moves the test process into a network namespace of its own (as
/// enterPrivateNetwork) and a mount namespace whose /etc/hosts holds `hosts` and whose
/// /etc/resolv.conf names loopback only, so that the system's resolver finds nothing of the
/// machine's own.
class PrivateWorld : public ::testing::Environment {
 public:
  explicit PrivateWorld(std::string hosts) : hosts_(std::move(hosts)) {}
  void SetUp() override;
  /// Why the namespaces could not be made; empty once they were, "not set up" before.
  const std::string& problem() const { return problem_; }

 private:
  std::string hosts_;
  std::string problem_ = "not set up";
};

/// Registers a PrivateWorld with `hosts` for the whole test program; call it while statics are
/// initialised, before any thread starts. The world lives as long as the program.
const PrivateWorld& addPrivateWorld(std::string hosts);

}  // namespace testsupport
