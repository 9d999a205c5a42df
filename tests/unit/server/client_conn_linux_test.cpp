// The watch for a client's departure and the reads of its request on one connection, at the
// moments where the two meet on the socket: the client's end of stream taken by a read while the
// watch waits, and the watch cancelled as that read ends its request.

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "server/client_conn.hpp"
#include "support/run_await.hpp"
#include "support/socket_pair.hpp"

namespace server {
namespace {

using namespace std::literals;

// Waits until the peer's end of stream has reached `s`; the bytes sent before it are there too.
bool endArrived(net::tcp::socket& s) {
  pollfd p{s.native_handle(), POLLRDHUP, 0};
  return ::poll(&p, 1, 5000) == 1 && (p.revents & POLLRDHUP) != 0;
}

// The request's side as a body that expects "100 Continue" starts: the interim answer first, then
// a read. Returns what the read ended with.
asio::awaitable<asio::error_code> readAfterInterim(ClientConn& conn) {
  auto sent = co_await conn.sendInterim("HTTP/1.1 100 Continue\r\n\r\n");
  if (!sent) co_return sent.error().code;
  auto got = co_await conn.fill();
  co_return got ? asio::error_code{} : got.error().code;
}

// The watch as the forwarding side runs it beside the request: being cancelled is how it ends
// when the request ends first.
asio::awaitable<bool> watch(ClientConn& conn) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_return co_await conn.peerEnded();
}

// The request's side as any other body starts: a read at once.
asio::awaitable<asio::error_code> readNow(ClientConn& conn) {
  auto got = co_await conn.fill();
  co_return got ? asio::error_code{} : got.error().code;
}

// The client ends its stream once what was started before has begun to wait. (A value, not
// void: this Asio cannot join a void operand to two others.)
asio::awaitable<bool> endLater(net::tcp::socket& client) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  asio::error_code ec;
  client.shutdown(net::tcp::socket::shutdown_send, ec);
  co_return !ec;
}

// What the two sides saw; the watch's result is empty when it was cancelled, the read's when
// it was.
struct Seen {
  asio::error_code read;
  std::optional<bool> gone;
};

using Race = asio::awaitable<Seen> (*)(ClientConn&, net::tcp::socket&);

// The side that ends first cancels the other at once, as the engine races them.
asio::awaitable<Seen> firstEndsIt(ClientConn& conn, net::tcp::socket&) {
  using asio::experimental::awaitable_operators::operator||;
  auto first = co_await (readAfterInterim(conn) || watch(conn));
  if (first.index() == 0) co_return Seen{std::get<0>(first), std::nullopt};
  co_return Seen{asio::error::operation_aborted, std::get<1>(first)};
}

// Both sides run to their end.
asio::awaitable<Seen> bothToTheEnd(ClientConn& conn, net::tcp::socket&) {
  using asio::experimental::awaitable_operators::operator&&;
  auto [read, gone] = co_await (readAfterInterim(conn) && watch(conn));
  co_return Seen{read, gone};
}

// The read waits first and the watch behind it when the client's end arrives.
asio::awaitable<Seen> readWaitsFirst(ClientConn& conn, net::tcp::socket& client) {
  using asio::experimental::awaitable_operators::operator&&;
  auto [read, gone, ended] = co_await (readNow(conn) && watch(conn) && endLater(client));
  EXPECT_TRUE(ended);
  co_return Seen{read, gone};
}

struct MeetCase {
  const char* name;
  Race race;
  bool endedBefore;  // the client's end is there before the server looks
  bool bothEnd;      // both sides run to their end; else the first to end cancels the other
};

TEST(ClientConnWatch, AReadThatTakesTheClientsEndNeverLeavesTheWatchWaiting) {
  // The client sent its last bytes, and the first read takes them. When the end of stream is
  // there before the server looks, the watch starts its wait for readiness, and the next read
  // (held back by the interim answer) queues behind it: one report of readiness wakes both, the
  // wait and the read that takes the end. When the end comes later, a read and the watch both
  // wait for it, the read first. The socket reports the end once, to whoever waits first.
  const MeetCase cases[] = {
      {"the first to end cancels the other", firstEndsIt, true, false},
      {"both run to their end", bothToTheEnd, true, true},
      {"the read waits first for an end that comes later", readWaitsFirst, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::SocketPair pair;
    asio::write(pair.a, asio::buffer("abc"sv));
    if (c.endedBefore) {
      pair.a.shutdown(net::tcp::socket::shutdown_send);
      ASSERT_TRUE(endArrived(pair.b));
    }
    ClientConn conn(std::move(pair.b));
    auto first = testsupport::runAwait(pair.ctx, conn.fill(), 5s);
    ASSERT_TRUE(first.has_value() && first->ok());
    ASSERT_EQ(conn.buffer().view(), "abc");
    conn.buffer().consume(3);

    auto seen = testsupport::runAwait(pair.ctx, c.race(conn, pair.a), 5s);
    EXPECT_TRUE(seen.has_value()) << "the watch never ended";
    if (seen && c.bothEnd) {
      EXPECT_EQ(seen->read, asio::error::eof);
      EXPECT_EQ(seen->gone, true);
    } else if (seen) {
      // Whichever side ended first saw the client's end.
      if (seen->gone) {
        EXPECT_TRUE(*seen->gone);
      } else {
        EXPECT_EQ(seen->read, asio::error::eof);
      }
    }
    // Whatever still waits ends with the socket, before the connection goes.
    conn.close();
    pair.ctx.restart();
    pair.ctx.run_for(2s);
  }
}

}  // namespace
}  // namespace server
