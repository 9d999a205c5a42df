#pragma once

// The proxy engine served in process on 127.0.0.1 with a kernel-chosen port, a fake transport
// behind it and the log captured in memory.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/listener.hpp"
#include "proxy/engine.hpp"
#include "support/fake_transport.hpp"
#include "support/log_capture.hpp"

namespace testsupport {

/// A serving engine with its fake origin.
class ProxyHarness {
 public:
  explicit ProxyHarness(bool verbose = false, int threads = 2)
      : origin_(std::make_shared<FakeOrigin>()), engine_(std::make_unique<FakeTransport>(origin_)) {
    engine_.setVerbose(verbose);
    auto acc = net::listen(ctx_.get_executor(), "127.0.0.1:0");
    if (!acc.ok()) throw std::runtime_error(acc.error().message);
    acceptor_.emplace(std::move(acc).value());
    port_ = acceptor_->local_endpoint().port();
    asio::co_spawn(ctx_, engine_.serve(*acceptor_), [](std::exception_ptr, util::Error) {});
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  ~ProxyHarness() {
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }
  ProxyHarness(const ProxyHarness&) = delete;
  ProxyHarness& operator=(const ProxyHarness&) = delete;

  unsigned short port() const { return port_; }
  FakeOrigin& origin() { return *origin_; }
  proxy::Engine& engine() { return engine_; }
  const LogCapture& log() const { return log_; }

 private:
  // Declared so that the io_context, and with it every connection's coroutine, goes before the
  // engine those coroutines call into.
  LogCapture log_;
  std::shared_ptr<FakeOrigin> origin_;
  proxy::Engine engine_;
  asio::io_context ctx_;
  std::optional<net::tcp::acceptor> acceptor_;
  unsigned short port_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace testsupport
