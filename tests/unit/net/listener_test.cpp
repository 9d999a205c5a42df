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

// Connections are dealt out to the event loop the picker names, not served on the acceptor's.
TEST(AcceptLoop, ServesEachConnectionOnThePickedLoop) {
  asio::io_context acceptorLoop, servingLoop;
  auto acceptor = net::listen(acceptorLoop.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(acceptor.ok()) << acceptor.error().message;
  const auto port = acceptor->local_endpoint().port();

  int picks = 0;
  net::ExecutorPicker pick = [&]() -> asio::any_io_executor {
    ++picks;
    return servingLoop.get_executor();
  };
  auto servedThere = std::make_shared<std::optional<bool>>();
  net::AcceptFunc onAccept = [&, servedThere](net::tcp::socket s) {
    servedThere->emplace(&asio::query(s.get_executor(), asio::execution::context) ==
                         &static_cast<asio::execution_context&>(servingLoop));
    asio::error_code ec;
    acceptor->close(ec);
  };
  auto client = testsupport::RawSocket::connect(port);
  ASSERT_TRUE(client.valid());
  testsupport::runAwait(acceptorLoop,
                        net::acceptLoop(*acceptor, std::move(onAccept), std::move(pick)));

  ASSERT_TRUE(servedThere->has_value()) << "no connection was accepted";
  EXPECT_TRUE(servedThere->value());
  EXPECT_GE(picks, 1);
}

}  // namespace
