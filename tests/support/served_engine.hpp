#pragma once

// The proxy engine served in process on 127.0.0.1 and a kernel-chosen port, the way the proxy
// runs it: two event loops of one thread each, both accepting on the one listening socket (so an
// origin connection made on one loop may be taken by a request on the other).

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "forward/transport.hpp"
#include "net/listener.hpp"
#include "proxy/engine.hpp"

namespace testsupport {

/// An environment without any variable.
inline std::string noEnvironment(const std::string&) { return std::string(); }

class ServedEngine {
 public:
  /// `env` is what the engine reads its tunnel upstream from: by default an empty environment,
  /// so that the test machine's own proxy settings play no part. Connections are opened through
  /// `dial`, or when it is empty through the transport's own dial function.
  explicit ServedEngine(std::unique_ptr<forward::Transport> transport, bool verbose = false,
                        const util::EnvReader& env = noEnvironment, net::DialFunc dial = {})
      : transport_(transport.get()),
        engine_(proxy::EngineConfig{.transport = std::move(transport),
                                    .dial = std::move(dial),
                                    .settings = nullptr,
                                    .accessLog = nullptr,
                                    .verbose = verbose,
                                    .env = env}) {
    auto acc = net::listen(loops_[0].get_executor(), "127.0.0.1:0");
    if (!acc.ok()) throw std::runtime_error(acc.error().message);
    acceptors_[0].emplace(std::move(acc).value());
    auto also = net::listenAlso(*acceptors_[0], loops_[1].get_executor());
    if (!also.ok()) throw std::runtime_error(also.error().message);
    acceptors_[1].emplace(std::move(also).value());
    port_ = acceptors_[0]->local_endpoint().port();
    for (auto& acceptor : acceptors_) {
      asio::co_spawn(acceptor->get_executor(), engine_.serve(*acceptor),
                     [](std::exception_ptr, util::Error) {});
    }
    for (auto& loop : loops_) {
      threads_.emplace_back([&loop] {
        auto work = asio::make_work_guard(loop);
        loop.run();
      });
    }
  }
  ~ServedEngine() {
    for (auto& loop : loops_) loop.stop();
    for (auto& t : threads_) t.join();
    // Idle origin connections belong to the loops they live on: they go with them.
    transport_->closeIdle();
    for (auto& loop : loops_) loop.dropPendingWork();
  }
  ServedEngine(const ServedEngine&) = delete;
  ServedEngine& operator=(const ServedEngine&) = delete;

  unsigned short port() const { return port_; }
  proxy::Engine& engine() { return engine_; }

 private:
  // An event loop that can drop its pending work before any loop is destroyed: work pending on
  // one loop may hold sockets of the other, which must still exist when that work is dropped.
  class Loop : public asio::io_context {
   public:
    Loop() : asio::io_context(1) {}
    void dropPendingWork() { shutdown(); }
  };

  forward::Transport* transport_;  // the engine's
  // Declared first, so that the loops, and with them every connection's coroutine, go before the
  // engine those coroutines call into.
  proxy::Engine engine_;
  Loop loops_[2];
  std::optional<net::tcp::acceptor> acceptors_[2];
  unsigned short port_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace testsupport
