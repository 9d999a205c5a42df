#include "tunnel/relay.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <memory>

#include "net/idle_watch.hpp"
#include "net/listener.hpp"
#include "net/splice.hpp"
#include "util/error_text.hpp"

namespace tunnel {
namespace {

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

// A tunnel between two TCP sockets, driven by completion handlers instead of coroutines: an idle
// tunnel holds this object, its two sockets and one wait for readability per direction, and
// nothing else (no coroutine frame, no buffer, no pipe), so that thousands of idle tunnels stay
// cheap. Bytes move through a pipe borrowed from the thread's spare ones while they flow, or
// through a buffer that exists only while bytes are in flight where splice cannot serve. Every
// pending operation holds the tunnel: no single frame can own it, as each direction waits on its
// own. All of it runs on the sockets' loop.
class SpliceTunnel : public std::enable_shared_from_this<SpliceTunnel> {
 public:
  SpliceTunnel(net::tcp::socket client, net::tcp::socket target, const RelayOptions& options,
               std::function<void(RelayOutcome)> done)
      : client_(std::move(client)),
        target_(std::move(target)),
        halfClosedIdle_(options.halfClosedIdle),
        idleLimit_(options.idle),
        done_(std::move(done)) {
    // Read now: a reset or a close loses them.
    asio::error_code e1, e2, e3, e4;
    clientLocal_ = client_.local_endpoint(e1);
    clientRemote_ = client_.remote_endpoint(e2);
    targetLocal_ = target_.local_endpoint(e3);
    targetRemote_ = target_.remote_endpoint(e4);
    clientKnown_ = !e1 && !e2;
    targetKnown_ = !e3 && !e4;
    asio::error_code ignored;
    client_.non_blocking(true, ignored);
    target_.non_blocking(true, ignored);
    dirs_[0].from = &client_;
    dirs_[0].to = &target_;
    dirs_[1].from = &target_;
    dirs_[1].to = &client_;
  }

  ~SpliceTunnel() {
    for (auto& d : dirs_) dropPipe(d, false);
  }

  // Writes the early bytes to the target, then relays both ways.
  void start(std::string early) {
    if (early.empty()) return relay();
    early_ = std::move(early);
    asio::async_write(target_, asio::buffer(early_),
                      [self = shared_from_this()](asio::error_code ec, std::size_t n) {
                        self->earlyWritten(ec, n);
                      });
  }

 private:
  static constexpr int kBurst = 16;  // chunks moved before the thread goes to others

  struct Direction {
    net::tcp::socket* from = nullptr;
    net::tcp::socket* to = nullptr;
    net::Pipe pipe;
    bool piped = false;                             // holds a pipe now
    std::size_t inPipe = 0;                         // bytes the pipe holds
    bool buffered = false;                          // splice cannot serve: copies through memory
    std::unique_ptr<std::array<char, kChunk>> buf;  // only while bytes are in flight
    std::size_t bufAt = 0, bufEnd = 0;
    int chunks = 0;
    bool done = false;
  };

  void earlyWritten(asio::error_code ec, std::size_t n) {
    moved();
    fromClient_ += n;
    std::string().swap(early_);
    if (ec) {
      if (!closed_) fail(errorText("write", target_, ec));
      return finish();
    }
    if (closed_) return finish();
    relay();
  }

  void relay() {
    if (idleLimit_.count() > 0) {
      idleStep_ = std::max<std::chrono::milliseconds>(idleLimit_ / 4, std::chrono::milliseconds(1));
      idleSince_ = std::chrono::steady_clock::now();
      idleSeen_ = moves_;
      idleTimer_.emplace(client_.get_executor());
      armIdle();
    }
    waitReadable(0);
    waitReadable(1);
  }

  void waitReadable(int i) {
    dirs_[i].from->async_wait(
        net::tcp::socket::wait_read,
        [self = shared_from_this(), i](asio::error_code ec) { self->readable(i, ec); });
  }
  void waitWritable(int i) {
    dirs_[i].to->async_wait(
        net::tcp::socket::wait_write,
        [self = shared_from_this(), i](asio::error_code ec) { self->writable(i, ec); });
  }
  // Lets other work on the loop run before the direction goes on.
  void yieldThen(int i) {
    asio::post(client_.get_executor(), [self = shared_from_this(), i] {
      if (self->closed_) return;
      self->dirs_[i].buffered ? self->copy(i) : self->splice(i);
    });
  }

  void readable(int i, asio::error_code ec) {
    if (closed_) return;
    Direction& d = dirs_[i];
    if (ec) {
      fail(errorText("read", *d.from, ec));
      return finish();
    }
    if (!d.buffered && !net::takePipe(d.pipe)) d.buffered = true;  // out of descriptors
    if (d.buffered) return copy(i);
    d.piped = true;
    d.chunks = 0;
    splice(i);
  }

  void writable(int i, asio::error_code ec) {
    if (closed_) return;
    Direction& d = dirs_[i];
    if (ec) {
      fail(errorText("write", *d.to, ec));
      return finish();
    }
    d.buffered ? flushBuffer(i) : splice(i);
  }

  // Moves chunks through the pipe until the source has nothing more, the destination takes no
  // more for now, or a burst is done.
  void splice(int i) {
    Direction& d = dirs_[i];
    for (;;) {
      asio::error_code ec;
      while (d.inPipe > 0) {
        const std::size_t n = net::spliceOut(d.pipe, *d.to, d.inPipe, ec);
        if (ec == asio::error::would_block) return waitWritable(i);
        if (ec) {
          fail(errorText("write", *d.to, ec));
          return finish();
        }
        d.inPipe -= n;
        if (d.inPipe == 0) {
          moved();
          count(d, chunkBytes_[i]);
        }
      }
      if (d.chunks > 0 && d.chunks % kBurst == 0 && !yielded_[i]) {
        yielded_[i] = true;
        return yieldThen(i);
      }
      yielded_[i] = false;
      const std::size_t n = net::spliceIn(*d.from, d.pipe, kChunk, ec);
      if (ec == asio::error::would_block) {
        dropPipe(d, true);
        return waitReadable(i);
      }
      if (ec == asio::error::operation_not_supported) {
        dropPipe(d, true);
        d.buffered = true;
        return copy(i);
      }
      if (ec) {
        fail(errorText("read", *d.from, ec));
        return finish();
      }
      if (n == 0) {
        dropPipe(d, true);
        return ended(i);
      }
      d.inPipe = n;
      chunkBytes_[i] = n;
      ++d.chunks;
    }
  }

  // The same through memory: reads what the source has, writes it on, and gives the buffer back
  // once the source has nothing more.
  void copy(int i) {
    Direction& d = dirs_[i];
    for (int chunks = 0;; ++chunks) {
      if (chunks == kBurst) return yieldThen(i);
      if (!d.buf) d.buf = std::make_unique<std::array<char, kChunk>>();
      asio::error_code ec;
      const std::size_t n = d.from->read_some(asio::buffer(*d.buf), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        d.buf.reset();
        return waitReadable(i);
      }
      if (ec == asio::error::eof) {
        d.buf.reset();
        return ended(i);
      }
      if (ec) {
        fail(errorText("read", *d.from, ec));
        return finish();
      }
      d.bufAt = 0;
      d.bufEnd = n;
      if (!flushBufferNow(i)) return;
    }
  }
  // Writes what the buffer holds; false when it must wait (or failed).
  bool flushBufferNow(int i) {
    Direction& d = dirs_[i];
    while (d.bufAt < d.bufEnd) {
      asio::error_code ec;
      const std::size_t n =
          d.to->write_some(asio::buffer(d.buf->data() + d.bufAt, d.bufEnd - d.bufAt), ec);
      count(d, n);
      d.bufAt += n;
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        waitWritable(i);
        return false;
      }
      if (ec) {
        moved();
        fail(errorText("write", *d.to, ec));
        finish();
        return false;
      }
    }
    moved();
    return true;
  }
  void flushBuffer(int i) {
    if (flushBufferNow(i)) copy(i);
  }

  // The direction's source ended: its end goes on as a half-close. The first to end watches the
  // other: when that one moves no byte for the limit, the tunnel ends (a peer that left the other
  // half open and silent would otherwise hold it for ever).
  void ended(int i) {
    Direction& d = dirs_[i];
    asio::error_code ignored;
    d.to->shutdown(net::tcp::socket::shutdown_send, ignored);
    d.done = true;
    if (++directionsEnded_ == 2) return finish();
    lastMove_ = std::chrono::steady_clock::now();
    halfTimer_.emplace(client_.get_executor());
    armHalfClosed();
  }

  void armHalfClosed() {
    halfTimer_->expires_at(lastMove_ + halfClosedIdle_);
    halfTimer_->async_wait([self = shared_from_this()](asio::error_code ec) {
      if (ec || self->closed_) return;
      if (std::chrono::steady_clock::now() - self->lastMove_ >= self->halfClosedIdle_) {
        self->closeBoth();
        return self->finish();
      }
      self->armHalfClosed();
    });
  }

  // Looks every quarter of the limit whether a byte moved since the last look, so that an idle
  // tunnel is noticed between one and one and a half limits after its last move, and the clock is
  // never read on the path of the bytes.
  void armIdle() {
    idleTimer_->expires_after(idleStep_);
    idleTimer_->async_wait([self = shared_from_this()](asio::error_code ec) {
      if (ec || self->closed_) return;
      const auto now = std::chrono::steady_clock::now();
      if (self->moves_ != self->idleSeen_) {
        self->idleSeen_ = self->moves_;
        self->idleSince_ = now;
      } else if (now - self->idleSince_ >= self->idleLimit_) {
        self->idled_ = true;
        self->closeBoth();
        return self->finish();
      }
      self->armIdle();
    });
  }

  void moved() {
    ++moves_;
    if (directionsEnded_ > 0) lastMove_ = std::chrono::steady_clock::now();
  }
  void count(const Direction& d, std::size_t n) {
    (d.to == &target_ ? fromClient_ : toClient_) += n;
  }

  void dropPipe(Direction& d, bool empty) {
    if (!d.piped) return;
    net::givePipe(d.pipe, empty && d.inPipe == 0);
    d.piped = false;
    d.inPipe = 0;
  }

  std::string errorText(const char* op, const net::tcp::socket& s, const asio::error_code& ec) {
    const bool isClient = &s == &client_;
    std::string ends;
    if (isClient ? clientKnown_ : targetKnown_) {
      ends = isClient ? net::connectionText(clientLocal_, clientRemote_)
                      : net::connectionText(targetLocal_, targetRemote_);
    }
    return net::tcpErrorText(op, ends, util::errorText(ec));
  }

  void fail(std::string text) {
    if (closed_) return;  // the other direction failed first and already closed both sides
    error_ = std::move(text);
    closeBoth();
  }
  void closeBoth() {
    closed_ = true;
    asio::error_code ignored;
    client_.close(ignored);
    target_.close(ignored);
    if (halfTimer_) halfTimer_->cancel();
    if (idleTimer_) idleTimer_->cancel();
  }

  // Ends the tunnel, once: both directions ended, or it was closed.
  void finish() {
    if (!done_) return;
    if (!closed_) closeBoth();
    for (auto& d : dirs_) {
      dropPipe(d, false);
      d.buf.reset();
    }
    RelayOutcome out;
    out.error = std::move(error_);
    out.idle = idled_;
    out.fromClient = fromClient_;
    out.toClient = toClient_;
    auto done = std::move(done_);
    done_ = nullptr;
    done(std::move(out));
  }

  net::tcp::socket client_;
  net::tcp::socket target_;
  net::tcp::endpoint clientLocal_, clientRemote_, targetLocal_, targetRemote_;
  bool clientKnown_ = false, targetKnown_ = false;
  std::array<Direction, 2> dirs_;  // client to target, target to client
  std::array<std::size_t, 2> chunkBytes_{};
  std::array<bool, 2> yielded_{};
  std::string early_;
  bool closed_ = false;
  std::optional<std::string> error_;
  // Once one direction has ended, the other may stay silent only so long.
  const std::chrono::milliseconds halfClosedIdle_;
  int directionsEnded_ = 0;
  std::chrono::steady_clock::time_point lastMove_;
  std::optional<asio::steady_timer> halfTimer_;
  // Neither direction may stay silent longer than this (zero: no bound).
  const std::chrono::milliseconds idleLimit_;
  std::chrono::milliseconds idleStep_{0};
  std::uint64_t moves_ = 0, idleSeen_ = 0;
  std::chrono::steady_clock::time_point idleSince_;
  std::optional<asio::steady_timer> idleTimer_;
  bool idled_ = false;
  std::uint64_t fromClient_ = 0;
  std::uint64_t toClient_ = 0;
  std::function<void(RelayOutcome)> done_;
};

RelayOutcome outcome(TunnelState& st) {
  RelayOutcome out;
  out.error = std::move(st.error);
  out.idle = st.idled;
  out.fromClient = st.fromClient;
  out.toClient = st.toClient;
  return out;
}

}  // namespace

void startTunnel(net::tcp::socket client, std::string early, net::tcp::socket target,
                 RelayOptions options, std::function<void(RelayOutcome)> done) {
  auto tunnel = std::make_shared<SpliceTunnel>(std::move(client), std::move(target), options,
                                               std::move(done));
  tunnel->start(std::move(early));
}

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
  auto initiate = [&](auto handler) {
    // The tunnel's end calls a copyable function; the coroutine's handler can only be moved.
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    startTunnel(std::move(client), std::move(early), std::move(target), options,
                [shared](RelayOutcome out) { std::move (*shared)(std::move(out)); });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(RelayOutcome)>(
      initiate, asio::use_awaitable);
}

}  // namespace tunnel
