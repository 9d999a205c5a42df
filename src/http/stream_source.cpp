/*
 * Feeds message heads and bodies from a borrowed stream. Heads are collected in rbuf_ through
 * fill() until their end is found, then parsed and consumed, which leaves the following body bytes
 * at the front of the buffer. readInto() bypasses that buffer, so whatever rbuf_ holds has to be
 * taken first to keep the bytes in order.
 */
#include "http/stream_source.hpp"

#include <string>

#include "util/error_text.hpp"

namespace http {

asio::awaitable<util::Status> StreamSource::fill() {
  auto room = rbuf_.prepare(readBytes_);
  auto [ec, n] = co_await stream_->readSome(room);
  rbuf_.commit(n);
  // Bytes that arrive together with an error count as success; zero bytes without an error are
  // treated as the end of the stream.
  if (n == 0) co_return readError(ec ? ec : asio::error::eof);
  co_return util::okStatus();
}

asio::awaitable<util::Result<std::size_t>> StreamSource::readInto(asio::mutable_buffer buf) {
  auto [ec, n] = co_await stream_->readSome(buf);
  if (n > 0) co_return n;
  co_return readError(ec ? ec : asio::error::eof);
}

util::Error StreamSource::readError(const asio::error_code& ec) {
  if (ec == asio::error::eof) return util::Error{std::string(kEof), asio::error::eof};
  return readFailure(ec);
}

util::Error StreamSource::readFailure(const asio::error_code& ec) {
  return util::Error{"read: " + util::errorText(ec), ec};
}

asio::awaitable<util::Result<ResponseHead>> StreamSource::readHead(std::string_view method,
                                                                   HeadRules rules) {
  for (int interim = 0;; ++interim) {
    std::size_t scanned = 0;
    std::size_t end = 0;
    for (;;) {
      auto view = rbuf_.view();
      end = findHeadEnd(view, scanned);
      // Checks both a head whose end was found too late and one still unfinished at the limit, so
      // the buffer cannot grow without bound.
      if (end > kMaxHeadBytes || (end == 0 && view.size() >= kMaxHeadBytes)) {
        co_return util::Error{std::string(rules.tooLarge)};
      }
      if (end > 0) break;
      // Noted before fill(), which may move or reallocate the memory that view points into.
      const bool started = !view.empty();
      auto st = co_await fill();
      if (!st.ok()) {
        if (st.error().code == asio::error::eof) {
          co_return util::Error{std::string(started ? kUnexpectedEof : kEof), asio::error::eof};
        }
        co_return st.error();
      }
    }
    auto parsed = parseResponseHead(rbuf_.view().substr(0, end), method);
    // Comes after parsing, which reads the head in place; a head that fails to parse is consumed
    // as well.
    rbuf_.consume(end);
    rbuf_.shrink();
    if (!parsed.ok()) co_return parsed.error();
    // Interim answers are passed over; the answer behind them is the response. A peer that sends
    // nothing else would hold the request, and a core, for as long as it keeps on.
    if (rules.maxInterim && isInterimStatus(parsed->status)) {
      // With a limit of 2, interim counts 0 and 1 are passed over and the third interim head, at
      // count 2, fails.
      if (interim == *rules.maxInterim) co_return util::Error{std::string(rules.tooManyInterim)};
      continue;
    }
    co_return std::move(parsed.value());
  }
}

}  // namespace http
