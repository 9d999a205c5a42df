#include "tunnel/relay.hpp"

#include <array>
#include <chrono>
#include <memory>

#include "net/idle_watch.hpp"
#include "net/listener.hpp"
#include "net/splice.hpp"
#include "util/error_text.hpp"

namespace tunnel {
namespace {

using net::givePipe;
using net::Pipe;
using net::takePipe;
using asio::experimental::awaitable_operators::operator&&;

constexpr std::size_t kChunk = 32 * 1024;  // at most this much in flight per direction

// "LOCAL->REMOTE" of a connection; empty when either end cannot be read.
std::string endpointsText(const net::tcp::socket& s) {
  asio::error_code e1, e2;
  auto local = s.local_endpoint(e1);
  auto remote = s.remote_endpoint(e2);
  return e1 || e2 ? "" : net::connectionText(local, remote);
}

// What the two directions of one tunnel share: the first error, which closes everything, and
// both connections' endpoints, read when the tunnel starts because a reset or a close loses them.
struct TunnelState {
  TunnelState(net::tcp::socket& c, net::tcp::socket& t, const RelayOptions& options)
      : client(c),
        target(t),
        clientEnds(endpointsText(c)),
        targetEnds(endpointsText(t)),
        halfClosedIdle(options.halfClosedIdle),
        idleLimit(options.idle) {}

  net::tcp::socket& client;
  net::tcp::socket& target;
  const std::string clientEnds;
  const std::string targetEnds;
  std::optional<std::string> error;
  bool closed = false;
  // Once one direction has ended, the other may stay silent only so long.
  const std::chrono::milliseconds halfClosedIdle;
  int directionsEnded = 0;
  std::chrono::steady_clock::time_point lastMove;
  std::optional<asio::steady_timer> watchdog;
  // Neither direction may stay silent longer than this (zero: no bound).
  const std::chrono::milliseconds idleLimit;
  net::IdleWatch idle;
  bool idled = false;
  std::uint64_t fromClient = 0;
  std::uint64_t toClient = 0;

  void moved() {
    idle.moved();
    if (directionsEnded > 0) lastMove = std::chrono::steady_clock::now();
  }
  void counted(const net::tcp::socket& to, std::size_t n) {
    (&to == &target ? fromClient : toClient) += n;
  }

  const std::string& endpoints(const net::tcp::socket& s) const {
    return &s == &client ? clientEnds : targetEnds;
  }

  void fail(std::string text) {
    if (closed) return;  // the other direction failed first and already closed both sides
    error = std::move(text);
    closeBoth();
  }
  void closeBoth() {
    closed = true;
    asio::error_code ignored;
    client.close(ignored);
    target.close(ignored);
    if (watchdog) watchdog->cancel();
    idle.stop();
  }
};

// One direction passed on the end of its stream. The first to do so watches the other: when that
// one moves no byte for the limit, the tunnel ends (a peer that left the other half open and
// silent would otherwise hold it for ever). The second ends the watch.
asio::awaitable<void> directionEnded(TunnelState& st) {
  if (++st.directionsEnded == 2) {
    if (st.watchdog) st.watchdog->cancel();
    st.idle.stop();
    co_return;
  }
  st.lastMove = std::chrono::steady_clock::now();
  st.watchdog.emplace(co_await asio::this_coro::executor);
  while (!st.closed && st.directionsEnded < 2) {
    st.watchdog->expires_at(st.lastMove + st.halfClosedIdle);
    auto [ec] = co_await st.watchdog->async_wait(net::use_nothrow);
    if (ec) break;  // the other direction ended too, or the tunnel closed
    if (std::chrono::steady_clock::now() - st.lastMove >= st.halfClosedIdle) {
      st.closeBoth();
      break;
    }
  }
}

std::string ioErrorText(const char* op, const net::tcp::socket& s, const TunnelState& st,
                        const std::string& why) {
  return net::tcpErrorText(op, st.endpoints(s), why);
}

// Writes `data` whole to `to`; false after a failure, which is recorded in the state.
asio::awaitable<bool> writeAll(net::tcp::socket& to, const char* data, std::size_t n,
                               TunnelState& st) {
  auto [ec, m] = co_await asio::async_write(to, asio::buffer(data, n), net::use_nothrow);
  st.moved();
  st.counted(to, m);
  if (ec) {
    if (!st.closed) st.fail(ioErrorText("write", to, st, util::errorText(ec)));
    co_return false;
  }
  co_return true;
}

// Copies with a user-space buffer: used where splice cannot serve.
asio::awaitable<void> copyBuffered(net::tcp::socket& from, net::tcp::socket& to, TunnelState& st) {
  auto buf = std::make_unique<std::array<char, kChunk>>();
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(*buf), net::use_nothrow);
    if (n > 0) {
      // Awaited as a statement: GCC 12 miscompiles a co_await inside a condition.
      const bool written = co_await writeAll(to, buf->data(), n, st);
      if (!written) co_return;
    }
    if (ec == asio::error::eof) {
      asio::error_code ignored;
      to.shutdown(net::tcp::socket::shutdown_send, ignored);
      co_await directionEnded(st);
      co_return;
    }
    if (ec) {
      if (!st.closed) st.fail(ioErrorText("read", from, st, util::errorText(ec)));
      co_return;
    }
  }
}

enum class Moved { Bytes, Drained, End, Failed, Unsupported };

// Moves up to kChunk bytes from `from` through the pipe on to `to`, waiting for writability as
// needed. Returns when the pipe is empty again; Drained when `from` had nothing to read.
asio::awaitable<Moved> spliceOnce(net::tcp::socket& from, net::tcp::socket& to, Pipe& p,
                                  TunnelState& st) {
  auto r = co_await net::spliceThrough(from, to, p, kChunk, false);
  if (r.drained) co_return Moved::Drained;
  if (r.unsupported) co_return Moved::Unsupported;
  if (r.ended) co_return Moved::End;
  if (r.readError) {
    if (!st.closed) st.fail(ioErrorText("read", from, st, util::errorText(r.readError)));
    co_return Moved::Failed;
  }
  if (r.writeError) {
    if (!st.closed) st.fail(ioErrorText("write", to, st, util::errorText(r.writeError)));
    co_return Moved::Failed;
  }
  st.moved();
  st.counted(to, r.moved);
  co_return Moved::Bytes;
}

// One direction: wait until the source is readable, then splice through a borrowed pipe until
// the source has nothing more, handing the thread to others every kBurst chunks.
asio::awaitable<void> pump(net::tcp::socket& from, net::tcp::socket& to, TunnelState& st) {
  constexpr int kBurst = 16;
  for (;;) {
    auto [ec] = co_await from.async_wait(net::tcp::socket::wait_read, net::use_nothrow);
    if (st.closed) co_return;
    if (ec) {
      st.fail(ioErrorText("read", from, st, util::errorText(ec)));
      co_return;
    }
    Pipe p;
    if (!takePipe(p)) {
      co_await copyBuffered(from, to, st);  // out of descriptors for a pipe: copy through memory
      co_return;
    }
    Moved m = Moved::Bytes;
    for (int chunks = 1; m == Moved::Bytes; ++chunks) {
      m = co_await spliceOnce(from, to, p, st);
      if (m == Moved::Bytes && chunks % kBurst == 0) {
        auto ex = co_await asio::this_coro::executor;
        co_await asio::post(ex, asio::use_awaitable);
        if (st.closed) m = Moved::Failed;
      }
    }
    givePipe(p, m != Moved::Failed);
    switch (m) {
      case Moved::Bytes:
      case Moved::Drained:
        continue;
      case Moved::End: {
        asio::error_code ignored;
        to.shutdown(net::tcp::socket::shutdown_send, ignored);
        co_await directionEnded(st);
        co_return;
      }
      case Moved::Unsupported:
        co_await copyBuffered(from, to, st);
        co_return;
      case Moved::Failed:
        co_return;
    }
  }
}

// Client to a stream target, through a buffer that exists only while bytes move.
asio::awaitable<void> clientToStream(net::tcp::socket& from, net::Stream& to, TunnelState& st) {
  for (;;) {
    auto [wec] = co_await from.async_wait(net::tcp::socket::wait_read, net::use_nothrow);
    if (st.closed) co_return;
    if (wec) {
      st.fail(ioErrorText("read", from, st, util::errorText(wec)));
      co_return;
    }
    auto buf = std::make_unique<std::array<char, kChunk>>();
    auto [ec, n] = co_await from.async_read_some(asio::buffer(*buf), net::use_nothrow);
    if (n > 0) {
      auto werr = co_await to.writeAll(asio::buffer(buf->data(), n));
      st.moved();
      if (!werr) st.fromClient += n;
      if (werr) {
        if (!st.closed) st.fail(ioErrorText("write", st.target, st, util::errorText(werr)));
        co_return;
      }
    }
    if (ec == asio::error::eof) {
      co_await to.shutdownSend();  // a TLS target gets its close_notify
      co_await directionEnded(st);
      co_return;
    }
    if (ec) {
      if (!st.closed) st.fail(ioErrorText("read", from, st, util::errorText(ec)));
      co_return;
    }
  }
}

// A stream target to the client; the target's end of stream becomes the client's half-close.
asio::awaitable<void> streamToClient(net::Stream& from, net::tcp::socket& to, TunnelState& st) {
  for (;;) {
    auto wec = co_await from.waitReadable();
    if (st.closed) co_return;
    if (wec) {
      st.fail(ioErrorText("read", st.target, st, util::errorText(wec)));
      co_return;
    }
    auto buf = std::make_unique<std::array<char, kChunk>>();
    auto [ec, n] = co_await from.readSome(asio::buffer(*buf));
    if (st.closed) co_return;
    if (n > 0) {
      const bool written = co_await writeAll(to, buf->data(), n, st);
      if (!written) co_return;
      continue;
    }
    if (ec == asio::error::eof) {
      asio::error_code ignored;
      to.shutdown(net::tcp::socket::shutdown_send, ignored);
      co_await directionEnded(st);
      co_return;
    }
    if (!st.closed) st.fail(ioErrorText("read", st.target, st, util::errorText(ec)));
    co_return;
  }
}

// Closes the tunnel once neither direction moved a byte for its idle limit.
asio::awaitable<void> closeWhenIdle(TunnelState& st) {
  const bool idle = co_await st.idle.run(st.idleLimit);
  if (idle && !st.closed) {
    st.idled = true;
    st.closeBoth();
  }
}

RelayOutcome outcome(TunnelState& st) {
  RelayOutcome out;
  out.error = std::move(st.error);
  out.idle = st.idled;
  out.fromClient = st.fromClient;
  out.toClient = st.toClient;
  return out;
}

}  // namespace

asio::awaitable<RelayOutcome> relayStreamTunnel(net::tcp::socket client, std::string early,
                                                std::unique_ptr<net::Stream> target,
                                                RelayOptions options) {
  TunnelState st(client, target->socket(), options);
  if (!early.empty()) {
    auto werr = co_await target->writeAll(asio::buffer(early));
    if (werr) {
      st.fail(ioErrorText("write", st.target, st, util::errorText(werr)));
    } else {
      st.fromClient += early.size();
    }
  }
  std::string().swap(early);
  if (!st.closed) {
    if (st.idleLimit.count() > 0) {
      co_await (clientToStream(client, *target, st) && streamToClient(*target, client, st) &&
                closeWhenIdle(st));
    } else {
      co_await (clientToStream(client, *target, st) && streamToClient(*target, client, st));
    }
  }
  if (!st.closed) st.closeBoth();
  co_return outcome(st);
}

asio::awaitable<RelayOutcome> relayTunnel(net::tcp::socket client, std::string early,
                                          net::tcp::socket target, RelayOptions options) {
  TunnelState st(client, target, options);
  asio::error_code ignored;
  client.non_blocking(true, ignored);
  target.non_blocking(true, ignored);
  if (!early.empty()) co_await writeAll(target, early.data(), early.size(), st);
  std::string().swap(early);
  if (!st.closed) {
    if (st.idleLimit.count() > 0) {
      co_await (pump(client, target, st) && pump(target, client, st) && closeWhenIdle(st));
    } else {
      co_await (pump(client, target, st) && pump(target, client, st));
    }
  }
  if (!st.closed) st.closeBoth();
  co_return outcome(st);
}

}  // namespace tunnel
