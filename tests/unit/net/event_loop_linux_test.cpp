// The loop's own rules on this system's sockets: waits and reads that end, however their socket
// ends, without reaching another connection (local stream pairs, which Windows' sockets lack).

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "net/asio.hpp"

namespace {

// Pairs made at once, without an accept that would have to run the loop: the tests decide
// exactly what the loop does between two steps.
using Local = asio::local::stream_protocol;

// Runs `ctx` until `done` holds, for at most `limit`; tells whether it holds.
template <class Done>
bool runUntil(asio::io_context& ctx, Done done,
              std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    ctx.restart();
    ctx.run_one_for(std::chrono::milliseconds(10));
  }
  return done();
}

struct ReadOutcome {
  asio::error_code ec;
  std::size_t n = 0;
};

// Starts a read of one byte into `byte`; its outcome lands in `out`.
void readOne(Local::socket& s, char& byte, std::optional<ReadOutcome>& out) {
  s.async_read_some(asio::buffer(&byte, 1),
                    [&out](asio::error_code ec, std::size_t n) { out = ReadOutcome{ec, n}; });
}

// Cancelled waits, many more than the loop's queue of submissions holds (with io_uring, 16384
// entries; each round takes two, the wait and its cancellation): every one ends aborted, and a
// read that waits all along on another connection is reached by nothing but its own bytes.
TEST(EventLoop, CancelledWaitsEndAbortedAndReachNothingElse) {
  asio::io_context ctx;
  Local::socket quiet(ctx), quietPeer(ctx);
  Local::socket reader(ctx), writer(ctx);
  asio::local::connect_pair(quiet, quietPeer);
  asio::local::connect_pair(reader, writer);

  char byte = 0;
  std::optional<ReadOutcome> read;
  reader.async_read_some(asio::buffer(&byte, 1), [&](asio::error_code ec, std::size_t n) {
    read = ReadOutcome{ec, n};
  });

  constexpr int kRounds = 40000;
  int notAborted = 0, unfinished = 0;
  for (int i = 0; i < kRounds && !read; ++i) {
    std::optional<asio::error_code> ended;
    quiet.async_wait(Local::socket::wait_read, [&](asio::error_code ec) { ended = ec; });
    ctx.restart();
    ctx.poll();  // the wait is under way
    quiet.cancel();
    if (!runUntil(ctx, [&] { return ended.has_value(); })) {
      ++unfinished;
      break;
    }
    if (*ended != asio::error::operation_aborted) ++notAborted;
  }
  EXPECT_EQ(unfinished, 0);
  EXPECT_EQ(notAborted, 0);
  ASSERT_FALSE(read) << "the read ended without a byte sent: " << read->ec.message();

  asio::write(writer, asio::buffer("x", 1));
  ASSERT_TRUE(runUntil(ctx, [&] { return read.has_value(); }));
  EXPECT_FALSE(read->ec) << read->ec.message();
  EXPECT_EQ(read->n, 1u);
  EXPECT_EQ(byte, 'x');
}

// A connection closed while its read waits, and a new one opened before the loop has seen that
// read end (it takes the closed one's descriptor number): the old read ends aborted, and the new
// connection's bytes reach the new connection's read.
TEST(EventLoop, ClosedConnectionsReadEndsAbortedAndTheNextGetsItsOwnBytes) {
  asio::io_context ctx;
  Local::socket old(ctx), oldPeer(ctx);
  asio::local::connect_pair(old, oldPeer);
  char oldByte = 0;
  std::optional<ReadOutcome> oldRead;
  readOne(old, oldByte, oldRead);
  ctx.poll();  // the read is under way
  ASSERT_FALSE(oldRead);

  old.close();
  Local::socket next(ctx), nextPeer(ctx);
  asio::local::connect_pair(next, nextPeer);
  char nextByte = 0;
  std::optional<ReadOutcome> nextRead;
  readOne(next, nextByte, nextRead);
  asio::write(nextPeer, asio::buffer("y", 1));

  runUntil(ctx, [&] { return oldRead && nextRead; });
  ASSERT_TRUE(oldRead);
  EXPECT_EQ(oldRead->ec, asio::error::operation_aborted) << oldRead->ec.message();
  EXPECT_EQ(oldRead->n, 0u);
  ASSERT_TRUE(nextRead) << "the new connection's read never ended";
  EXPECT_FALSE(nextRead->ec) << nextRead->ec.message();
  EXPECT_EQ(nextRead->n, 1u);
  EXPECT_EQ(nextByte, 'y');
}

}  // namespace
