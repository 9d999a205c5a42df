/*
 * Reads a request's body from the client connection for the handler, and lets the server take over
 * and drop the rest. Both sides share one framed reader, so a drain first cancels a read in flight
 * and waits until it has ended. Bytes from either side add up in the same received count.
 */
#include "server/request_body.hpp"

#include <algorithm>

namespace server {

RequestBody::RequestBody(ClientConn& conn, const http::Request& request)
    : conn_(conn), reader_(request.bodyKind, request.contentLength) {}

asio::awaitable<util::Result<std::size_t>> RequestBody::read(asio::mutable_buffer buf) {
  if (access_ != Access::Open) co_return util::Error{std::string(kClosedBody)};
  inFlight_ = true;
  util::Result<std::size_t> got{std::size_t{0}};
  if (continue_ == Continue::Expected) {
    // Set before the await, so the line is attempted only once; if sending fails, that error is
    // the read's result and the body is left unread.
    continue_ = Continue::Sent;
    auto st = co_await conn_.sendInterim(kContinueLine);
    if (!st) got = st.error();
  }
  if (got.ok()) got = co_await reader_.read(conn_, buf);
  if (got.ok()) received_ += *got;
  inFlight_ = false;
  if (landed_) landed_->cancel();
  co_return got;
}

asio::awaitable<util::Status> RequestBody::close() {
  if (access_ == Access::Open) access_ = Access::Closed;
  co_return util::okStatus();
}

asio::awaitable<RequestBody::Drained> RequestBody::drain(std::uint64_t limit) {
  Drained d;
  if (access_ == Access::Detached || reader_.state() != http::FramedReader::State::Open) {
    d.failed = reader_.state() == http::FramedReader::State::Failed;
    co_return d;
  }
  co_await conn_.interimSent();
  if (inFlight_) {
    // A transport still sends the body on: its read ends here (its bytes so far are an unbroken
    // start of the body), and the rest is the server's.
    landed_.emplace(conn_.executor(), asio::steady_timer::time_point::max());
    conn_.cancelRead();
    // The timer never expires by itself; read() cancels it after clearing the flag, and the flag
    // alone decides.
    while (inFlight_) {
      auto [ec] = co_await landed_->async_wait(net::use_nothrow);
      (void)ec;
    }
    landed_.reset();
  }
  char scratch[kConnBufferSize];
  while (d.bytes < limit && reader_.state() == http::FramedReader::State::Open) {
    // Never asks past the limit: with 262144 allowed and 262000 dropped, at most 144 bytes are
    // read.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof scratch, limit - d.bytes));
    auto got = co_await reader_.read(conn_, asio::buffer(scratch, want));
    if (!got) {
      d.failed = true;
      break;
    }
    if (*got == 0) break;
    d.bytes += *got;
  }
  received_ += d.bytes;
  // A drain that dropped nothing leaves no gap, so access stays as it was.
  if (d.bytes > 0 && access_ != Access::Detached) access_ = Access::Drained;
  co_return d;
}

}  // namespace server
