#pragma once

// The proxy engine served in process on 127.0.0.1 with a kernel-chosen port, a fake transport
// behind it and the log captured in memory.

#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log/writer.hpp"
#include "net/listener.hpp"
#include "proxy/engine.hpp"
#include "support/fake_transport.hpp"

namespace testsupport {

/// Captures every log line written while it lives.
class LogCapture {
 public:
  LogCapture() : fd_(::memfd_create("log", 0)) { logging::setOutputFd(fd_); }
  ~LogCapture() {
    logging::setOutputFd(STDERR_FILENO);
    ::close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  /// Everything logged so far.
  std::string text() const {
    std::string out;
    char buf[8192];
    off_t at = 0;
    for (;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, at);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }
  /// The logged lines without their date-time prefix ("YYYY/MM/DD HH:MM:SS ").
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string all = text();
    std::size_t pos = 0;
    while (pos < all.size()) {
      std::size_t end = all.find('\n', pos);
      if (end == std::string::npos) end = all.size();
      std::string line = all.substr(pos, end - pos);
      out.push_back(line.size() >= 20 ? line.substr(20) : line);
      pos = end + 1;
    }
    return out;
  }

 private:
  int fd_;
};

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
