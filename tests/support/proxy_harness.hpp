#pragma once

// The proxy engine served in process with a fake transport behind it and the log captured in
// memory.

#include <memory>

#include "support/fake_transport.hpp"
#include "support/log_capture.hpp"
#include "support/served_engine.hpp"

namespace testsupport {

/// A serving engine with its fake origin.
class ProxyHarness {
 public:
  explicit ProxyHarness(bool verbose = false, net::DialFunc dial = {})
      : origin_(std::make_shared<FakeOrigin>()),
        served_(std::make_unique<FakeTransport>(origin_), verbose, noEnvironment, std::move(dial)) {
  }
  ProxyHarness(const ProxyHarness&) = delete;
  ProxyHarness& operator=(const ProxyHarness&) = delete;

  unsigned short port() const { return served_.port(); }
  FakeOrigin& origin() { return *origin_; }
  proxy::Engine& engine() { return served_.engine(); }
  const LogCapture& log() const { return log_; }

 private:
  // The log capture outlives the engine and its loops, which write to it.
  LogCapture log_;
  std::shared_ptr<FakeOrigin> origin_;
  ServedEngine served_;
};

}  // namespace testsupport
