#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "net/listener.hpp"
#include "support/raw_socket.hpp"
#include "support/run_await.hpp"

// Several event loops accept on one listening socket only here (net::eventLoopCount): Windows
// runs a single loop and never duplicates its listening socket.

namespace {

// A second loop accepts on the same listening socket and serves what it accepts itself; the
// address stays bound once, so a second listener on it still fails.
TEST(AcceptLoop, AnotherLoopAcceptsOnTheSameSocketAndKeepsWhatItAccepts) {
  asio::io_context firstLoop, secondLoop;
  auto first = net::listen(firstLoop.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(first.ok()) << first.error().message;
  const auto port = first->local_endpoint().port();
  auto second = net::listenAlso(*first, secondLoop.get_executor());
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_EQ(second->local_endpoint().port(), port);
  EXPECT_FALSE(net::listen(firstLoop.get_executor(), "127.0.0.1:" + std::to_string(port)).ok());

  auto servedThere = std::make_shared<std::optional<bool>>();
  net::AcceptFunc onAccept = [&, servedThere](net::tcp::socket s) {
    servedThere->emplace(&asio::query(s.get_executor(), asio::execution::context) ==
                         &static_cast<asio::execution_context&>(secondLoop));
    asio::error_code ec;
    second->close(ec);
  };
  auto client = testsupport::RawSocket::connect(port);
  ASSERT_TRUE(client.valid());
  // Only the second loop runs: the connection can only be accepted there.
  testsupport::runAwait(secondLoop, net::acceptLoop(*second, std::move(onAccept)));

  ASSERT_TRUE(servedThere->has_value()) << "no connection was accepted";
  EXPECT_TRUE(servedThere->value());
}

}  // namespace
