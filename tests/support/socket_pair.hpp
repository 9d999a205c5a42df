#pragma once

// Two connected TCP sockets on 127.0.0.1, with a port the system picked, on one io_context.

#include "net/asio.hpp"

namespace testsupport {

struct SocketPair {
  asio::io_context ctx;
  net::tcp::socket a{ctx};
  net::tcp::socket b{ctx};
  SocketPair() {
    net::tcp::acceptor acc(ctx, net::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    a.connect(acc.local_endpoint());
    acc.accept(b);
  }
};

}  // namespace testsupport
