#include "net/listener.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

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

// One wake of the accept loop takes the connections already waiting, up to its number, before the
// event loop runs anything else; after a batch that found none left, it waits for new ones.
TEST(AcceptLoop, OneWakeTakesWhatIsWaitingUpToItsNumber) {
  struct Case {
    const char* name;
    std::size_t atOnce;
    std::size_t waiting;
    std::size_t firstWake;  // connections handed over before anything else ran
  };
  const Case kCases[] = {
      {"one at a time", 1, 12, 1},
      {"a batch smaller than what waits", 5, 12, 5},
      {"a batch larger than what waits", 64, 12, 12},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    auto acceptor = net::listen(ctx.get_executor(), "127.0.0.1:0");
    ASSERT_TRUE(acceptor.ok()) << acceptor.error().message;
    const auto port = acceptor->local_endpoint().port();
    std::vector<testsupport::RawSocket> clients;
    for (std::size_t i = 0; i < c.waiting; ++i) {
      clients.push_back(testsupport::RawSocket::connect(port));
      ASSERT_TRUE(clients.back().valid());
    }

    std::vector<net::tcp::socket> accepted;
    std::optional<std::size_t> firstWake;
    net::AcceptFunc onAccept = [&](net::tcp::socket s) {
      accepted.push_back(std::move(s));
      if (accepted.size() == 1) {
        // Runs once the loop waits again; then one more client comes.
        asio::post(ctx, [&] {
          firstWake = accepted.size();
          clients.push_back(testsupport::RawSocket::connect(port));
        });
      }
      asio::error_code ec;
      if (accepted.size() == c.waiting + 1) acceptor->close(ec);  // ends the loop
    };
    testsupport::runAwait(ctx, net::acceptLoop(*acceptor, std::move(onAccept), {}, c.atOnce));

    EXPECT_EQ(firstWake, c.firstWake);
    EXPECT_EQ(accepted.size(), c.waiting + 1) << "every waiting client and the late one";
  }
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
