#include "server/client_conn.hpp"

#include <limits>

#include "net/listener.hpp"
#include "util/error_text.hpp"

namespace server {

ClientConn::ClientConn(net::tcp::socket socket) : socket_(std::move(socket)) {
  asio::error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  remote_ = ec ? "?" : net::endpointText(ep);
}

ClientConn::~ClientConn() { ready_->wake = nullptr; }

asio::awaitable<util::Status> ClientConn::fillUpTo(std::size_t limit) {
  if (ended_) co_return util::Error{socketErrorText("read", *ended_), *ended_};
  auto room = rbuf_.prepare(limit);
  const UnderWay underWay(readsUnderWay_);
  auto [ec, n] = co_await socket_.async_read_some(room, net::use_nothrow);
  if (n > 0) rbuf_.commit(n);
  if (readEnded(ec, n)) co_return util::okStatus();
  co_return util::Error{socketErrorText("read", ec), ec ? ec : asio::error::eof};
}

asio::awaitable<util::Result<std::size_t>> ClientConn::readInto(asio::mutable_buffer buf) {
  if (ended_) co_return util::Error{socketErrorText("read", *ended_), *ended_};
  const UnderWay underWay(readsUnderWay_);
  auto [ec, n] = co_await socket_.async_read_some(buf, net::use_nothrow);
  if (readEnded(ec, n)) co_return n;
  co_return util::Error{socketErrorText("read", ec), ec ? ec : asio::error::eof};
}

bool ClientConn::readEnded(const asio::error_code& ec, std::size_t n) {
  if (n > 0) {
    ++reads_;
    idle_.moved();
  } else if (ec != asio::error::operation_aborted) {
    // The end stays, as one a peek saw does: the socket reports it once, and a later read would
    // wait for a report that never comes.
    ended_ = ec ? ec : asio::error::eof;
  }
  // A watch that waits learns of it at once: it may have been woken by the same report of
  // readiness, which it must not take for one of its own.
  if (ready_->wake) ready_->wake->cancel();
  return n > 0;
}

asio::awaitable<util::Status> ClientConn::write(std::string_view data) {
  if (werr_) co_return *werr_;
  if (wbuf_.capacity() < kConnBufferSize) wbuf_.reserve(kConnBufferSize);
  while (data.size() > kConnBufferSize - wbuf_.size()) {
    if (wbuf_.empty()) co_return co_await output(data);
    const std::size_t room = kConnBufferSize - wbuf_.size();
    wbuf_.append(data.substr(0, room));
    data.remove_prefix(room);
    auto st = co_await flush();
    if (!st) co_return st;
  }
  wbuf_.append(data);
  co_return util::okStatus();
}

asio::awaitable<util::Status> ClientConn::flush() {
  if (werr_) co_return *werr_;
  if (wbuf_.empty()) co_return util::okStatus();
  auto st = co_await output(wbuf_);
  wbuf_.clear();
  co_return st;
}

asio::awaitable<util::Status> ClientConn::sendNow(std::string_view data) {
  if (werr_) co_return *werr_;
  co_return co_await output(data);
}

asio::awaitable<util::Status> ClientConn::sendInterim(std::string_view data) {
  if (werr_) co_return *werr_;
  interim_.emplace(socket_.get_executor(), asio::steady_timer::time_point::max());
  auto st = co_await send(data);
  if (!st) werr_ = st.error();
  // Wakes a response write that waits for the interim answer to be out.
  interim_->cancel();
  interim_.reset();
  co_return st;
}

asio::awaitable<void> ClientConn::interimSent() {
  while (interim_) {
    // (A statement of its own: GCC 12 miscompiles a co_await inside a condition.)
    auto [ec] = co_await interim_->async_wait(net::use_nothrow);
    (void)ec;
  }
}

asio::awaitable<util::Status> ClientConn::output(std::string_view data) {
  if (interim_) co_await interimSent();
  if (werr_) co_return *werr_;
  auto st = co_await send(data);
  if (!st) werr_ = st.error();
  co_return st;
}

asio::awaitable<net::tcp::socket*> ClientConn::directSocket() {
  auto flushed = co_await flush();
  if (!flushed) co_return nullptr;
  if (interim_) co_await interimSent();
  if (werr_) co_return nullptr;
  co_return &socket_;
}

util::Status ClientConn::directWritten(std::optional<asio::error_code> error) {
  idle_.moved();
  if (error) werr_ = util::Error{socketErrorText("write", *error), *error};
  if (werr_) return *werr_;
  return util::okStatus();
}

asio::awaitable<util::Status> ClientConn::send(std::string_view data) {
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data), net::use_nothrow);
  if (ec) co_return util::Error{socketErrorText("write", ec), ec};
  idle_.moved();
  co_return util::okStatus();
}

std::string ClientConn::socketErrorText(std::string_view op, const asio::error_code& ec) const {
  // The end of the stream is never shown as it stands (readers put their own text in its place),
  // so it costs no look-up of the local end.
  if (!ec || ec == asio::error::eof) return "EOF";
  asio::error_code lec;
  auto local = socket_.local_endpoint(lec);
  return net::tcpErrorText(
      op, net::connectionText(lec ? std::string("?") : net::endpointText(local), remote_),
      util::errorText(ec));
}

TakenOver ClientConn::release() {
  takenOver_ = true;
  // The new owner keeps its own watch over the socket, and starts its own waits.
  asio::error_code ignored;
  socket_.cancel(ignored);
  idle_.stop();
  headDeadline_.stop();
  TakenOver out{std::move(socket_), std::string(rbuf_.view())};
  rbuf_.release();
  headLease_.hold(0);
  return out;
}

void ClientConn::boundHeads(std::chrono::milliseconds limit, HeadMemory* memory) {
  headLimit_ = limit;
  headLease_.reset(memory);
}

void ClientConn::headEnds(bool complete) {
  headDeadline_.clear();
  if (complete) {
    rbuf_.shrink();
  } else {
    rbuf_.release();
  }
  // Never fails: it holds no more than before.
  (void)headLease_.hold(heldBeyondNormal(rbuf_.capacity()));
}

asio::awaitable<bool> ClientConn::peerEnded() {
  if (ended_ || idleClosed_) co_return true;
  // Readiness reported before this watch began was a request's bytes, read since.
  ready_->fired = false;
  const std::uint64_t readsBefore = reads_;
  for (;;) {
    // A cancellation that came while the watch was between two waits (its wake-up already on
    // its way) reaches no wait: it is looked for before each.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return false;
    if (ended_ || idleClosed_) co_return true;
    // Bytes arrived and a read took them (a request body's).
    if (reads_ != readsBefore) co_return false;
    // Readiness with a read under way is that read's: its end tells, and wakes the watch.
    if (ready_->fired && readsUnderWay_ == 0) break;
    if (!ready_->pending && !ready_->fired) {
      ready_->pending = true;
      socket_.async_wait(net::tcp::socket::wait_read, [ready = ready_](asio::error_code ec) {
        ready->pending = false;
        ready->fired = true;
        ready->ec = ec;
        if (ready->wake) ready->wake->cancel();
      });
    }
    asio::steady_timer wake(socket_.get_executor(), asio::steady_timer::time_point::max());
    // However this frame ends, the handler no longer reaches its timer.
    struct Unhook {
      Readiness& r;
      ~Unhook() { r.wake = nullptr; }
    } unhook{*ready_};
    ready_->wake = &wake;
    auto [ec] = co_await wake.async_wait(net::use_nothrow);
    (void)ec;
  }
  ready_->fired = false;
  if (ready_->ec == asio::error::operation_aborted) co_return false;
  if (ready_->ec) {
    ended_ = ready_->ec;
    co_return true;
  }
  // Readable, and no read since: a peek tells bytes from the end of the stream, and leaves the
  // bytes to the next read. No read took the end before it, so it is tried at once.
  char first = 0;
  auto [ec, n] = co_await socket_.async_receive(asio::buffer(&first, 1),
                                                net::tcp::socket::message_peek, net::use_nothrow);
  if (n > 0) {
    idle_.moved();
    co_return false;
  }
  if (idleClosed_) co_return true;
  if (!ec || ec == asio::error::operation_aborted) co_return false;
  // The end stays: later reads return it at once. Reading the socket again would wait for
  // readiness that was already reported to the peek and is not reported twice.
  ended_ = ec;
  co_return true;
}

void ClientConn::cancelRead() {
  asio::error_code ignored;
  socket_.cancel(ignored);
}

void ClientConn::shutdownSend() {
  asio::error_code ignored;
  socket_.shutdown(net::tcp::socket::shutdown_send, ignored);
}

void ClientConn::resetOnClose() {
  asio::error_code ignored;
  socket_.set_option(asio::socket_base::linger(true, 0), ignored);
}

void ClientConn::close() {
  asio::error_code ignored;
  // Cancelled before the close: not every socket layer ends a send that waits on a full buffer
  // when its socket closes (Wine's does not), and a body copy waiting on it would keep its origin
  // connection for good.
  socket_.cancel(ignored);
  socket_.close(ignored);
}

}  // namespace server
