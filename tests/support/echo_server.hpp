/*
 * The constructor binds a port the system picks, queues the accept loop and starts one thread that
 * runs the coroutines of all connections in turn. The endpoint is stored before that thread
 * starts, so callers can read it without a lock. Destruction stops the loop and then joins the
 * thread.
 */
#pragma once

// A TCP echo server on 127.0.0.1 with an event loop of its own: a target for tunnels.

#include <optional>
#include <stdexcept>
#include <thread>

#include "net/asio.hpp"
#include "net/listener.hpp"

namespace testsupport {

/// Echoes whatever each connection sends until the peer ends its stream, then ends its own.
class EchoServer {
 public:
  EchoServer() {
    auto acc = net::listen(loop_.get_executor(), "127.0.0.1:0");
    if (!acc.ok()) throw std::runtime_error(acc.error().message);
    acceptor_.emplace(std::move(acc).value());
    endpoint_ = acceptor_->local_endpoint();
    net::AcceptFunc onAccept = [](net::tcp::socket s) {
      auto ex = s.get_executor();
      asio::co_spawn(ex, echo(std::move(s)), net::logEscaped("echo"));
    };
    asio::co_spawn(loop_, net::acceptLoop(*acceptor_, std::move(onAccept)),
                   [](std::exception_ptr, util::Error) {});
    thread_ = std::thread([this] {
      // The guard keeps run() from returning when no operation is pending, so the thread lasts
      // until stop().
      auto work = asio::make_work_guard(loop_);
      loop_.run();
    });
  }
  ~EchoServer() {
    loop_.stop();
    thread_.join();
  }
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  const net::tcp::endpoint& endpoint() const { return endpoint_; }
  unsigned short port() const { return endpoint_.port(); }

 private:
  static asio::awaitable<void> echo(net::tcp::socket sock) {
    char buf[4096];
    for (;;) {
      auto [rec, n] = co_await sock.async_read_some(asio::buffer(buf), net::use_nothrow);
      // Bytes are written back before the read error is looked at, so data that came with an error
      // is still echoed.
      if (n > 0) {
        auto [wec, m] = co_await asio::async_write(sock, asio::buffer(buf, n), net::use_nothrow);
        if (wec) break;
      }
      if (rec) break;
    }
    // Shutting just the sending side lets the peer read the last echoed bytes before its end of
    // stream.
    asio::error_code ignored;
    sock.shutdown(net::tcp::socket::shutdown_send, ignored);
  }

  asio::io_context loop_{1};
  std::optional<net::tcp::acceptor> acceptor_;
  net::tcp::endpoint endpoint_;
  std::thread thread_;
};

}  // namespace testsupport
