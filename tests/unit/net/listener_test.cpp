#include "net/listener.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "support/raw_socket.hpp"
#include "support/run_await.hpp"

namespace {

// The last bytes of a response or of a tunnel are often a small segment behind a large one; with
// the Nagle rule on, such a segment waits for the client's delayed acknowledgement (tens of
// milliseconds per response).
TEST(AcceptLoop, AcceptedConnectionsSendSmallSegmentsAtOnce) {
  asio::io_context ctx;
  auto acceptor = net::listen(ctx.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(acceptor.ok()) << acceptor.error().message;
  const auto port = acceptor->local_endpoint().port();

  auto noDelay = std::make_shared<std::optional<bool>>();
  net::AcceptFunc onAccept = [noDelay, &acceptor](net::tcp::socket s) {
    net::tcp::no_delay option;
    asio::error_code ec;
    s.get_option(option, ec);
    noDelay->emplace(!ec && option.value());
    acceptor->close(ec);  // ends the loop
  };
  auto client = testsupport::RawSocket::connect(port);
  ASSERT_TRUE(client.valid());
  testsupport::runAwait(ctx, net::acceptLoop(*acceptor, std::move(onAccept)));

  ASSERT_TRUE(noDelay->has_value()) << "no connection was accepted";
  EXPECT_TRUE(noDelay->value());
}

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

// Once the proxy listens, no other socket may bind the same address and port, not even one that
// asks for address reuse (on some systems such a socket would take over new connections).
TEST(Listen, NoOtherSocketCanTakeTheListeningAddress) {
  asio::io_context ctx;
  auto first = net::listen(ctx.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(first.ok()) << first.error().message;
  net::tcp::acceptor other(ctx);
  other.open(net::tcp::v4());
  other.set_option(asio::socket_base::reuse_address(true));
  asio::error_code ec;
  other.bind(first->local_endpoint(), ec);
  EXPECT_TRUE(ec) << "a second socket was bound to " << net::endpointText(first->local_endpoint());
}

}  // namespace
