#pragma once

#include <string>

namespace testsupport {

/// Moves the calling test process into a network namespace of its own with loopback up, so the
/// whole of 127.0.0.0/8 and any links the test adds are private to it. Call before any thread
/// starts. Returns an explanation on failure (for GTEST_SKIP or a failure), empty on success.
std::string enterPrivateNetwork();

/// Runs a shell command (e.g. `ip addr add ...`) and returns its exit status.
int sh(const std::string& command);

}  // namespace testsupport
