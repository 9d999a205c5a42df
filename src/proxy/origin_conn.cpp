#include "proxy/origin_conn.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstring>

#include "http/head.hpp"
#include "log/writer.hpp"
#include "net/listener.hpp"
#include "net/splice.hpp"
#include "proxy/gzip_body.hpp"
#include "util/strings.hpp"

namespace proxy {
namespace {

// Bytes taken from the origin per read, and the size the read buffer returns to after a large
// head.
constexpr std::size_t kReadBytes = 4096;

template <class T>
asio::awaitable<std::optional<T>> optionalOf(asio::awaitable<T> op) {
  co_return co_await std::move(op);
}

// Runs `op` on `ex` (the connection's strand) and resumes the caller on its own executor.
template <class T>
asio::awaitable<T> runOn(asio::any_io_executor ex, asio::awaitable<T> op) {
  auto [ep, result] = co_await asio::co_spawn(ex, optionalOf(std::move(op)), net::use_nothrow);
  if (ep) std::rethrow_exception(ep);
  co_return std::move(*result);
}

// A read on the connection's strand, and whether the body has ended with it.
struct ReadOutcome {
  util::Result<std::size_t> result;
  bool ended;
};

// Closes a body on the connection's strand and lets it end there.
asio::awaitable<util::Status> closeAndDrop(std::unique_ptr<http::Body> body) {
  co_return co_await body->close();
}

// The host of "host:port" without brackets: the TLS server name and the name checked against the
// certificate.
std::string serverNameOf(std::string_view addr) {
  auto colon = addr.rfind(':');
  auto bracket = addr.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    addr = addr.substr(0, colon);
  }
  if (addr.size() >= 2 && addr.front() == '[' && addr.back() == ']') {
    addr = addr.substr(1, addr.size() - 2);
  }
  return std::string(addr);
}

bool isEof(const asio::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

}  // namespace

std::shared_ptr<asio::ssl::context> makeTlsClientContext() {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  asio::error_code ec;
  ctx->set_default_verify_paths(ec);
  ctx->set_verify_mode(asio::ssl::verify_peer, ec);
  return ctx;
}

// ---- ReadBuffer ----

void OriginConn::ReadBuffer::consume(std::size_t n) {
  begin += n;
  if (begin == end) begin = end = 0;
}

asio::mutable_buffer OriginConn::ReadBuffer::prepare(std::size_t want) {
  if (data.size() - end < want && begin > 0) {
    std::memmove(data.data(), data.data() + begin, end - begin);
    end -= begin;
    begin = 0;
  }
  if (data.size() - end < want) data.resize(end + want);
  return asio::buffer(data.data() + end, data.size() - end);
}

void OriginConn::ReadBuffer::shrinkTo(std::size_t cap) {
  if (data.size() <= cap || end - begin > cap) return;
  std::memmove(data.data(), data.data() + begin, end - begin);
  end -= begin;
  begin = 0;
  data.resize(cap);
  data.shrink_to_fit();
}

// ---- the body as read from the connection, on its strand ----

// Reads one response body off the connection by its framing. It gives the connection back (to
// the reader's reuse decision) exactly once: at its end, at a failure, or when closed early; after
// that it never touches the connection again.
class OriginConn::RawBody final : public http::Body {
 public:
  RawBody(std::shared_ptr<OriginConn> conn, http::BodyKind kind, std::int64_t length)
      : conn_(std::move(conn)),
        kind_(kind),
        remaining_(length > 0 ? static_cast<std::uint64_t>(length) : 0) {}

  ~RawBody() override {
    if (!finished_) conn_->close();
  }

  asio::awaitable<util::Result<std::size_t>> read(asio::mutable_buffer buf) override {
    if (failed_) co_return *failed_;
    if (finished_ || buf.size() == 0) co_return std::size_t{0};
    if (kind_ == http::BodyKind::Chunked) co_return co_await readChunked(buf);
    co_return co_await readPlain(buf);
  }

  asio::awaitable<util::Status> close() override {
    if (!finished_) finish(false);
    co_return util::okStatus();
  }

  /// True once the body has given the connection back.
  bool finished() const { return finished_; }

  /// True when the body's bytes may move socket to socket: not chunked, and plain TCP.
  bool movable() const { return kind_ != http::BodyKind::Chunked && !conn_->tls_; }

  /// Moves the next bytes of the body from the connection's socket to `to` (see DirectBody);
  /// empty when bytes already sit in the read buffer, or the body has ended or failed.
  asio::awaitable<std::optional<DirectMove>> moveTo(net::tcp::socket& to, std::size_t max) {
    if (failed_ || finished_ || !movable() || !conn_->rbuf_.empty() || conn_->closed_) {
      co_return std::nullopt;
    }
    const bool byLength = kind_ == http::BodyKind::Length;
    std::size_t want = max;
    if (byLength) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, remaining_));
    if (want == 0) co_return std::nullopt;
    auto r = co_await net::spliceChunk(conn_->plain_, to, want);
    if (r.unsupported) co_return std::nullopt;
    DirectMove out;
    if (r.ended) {
      if (byLength) {
        out.read = fail(util::Error{std::string(kUnexpectedEof), asio::error::eof});
      } else {
        finish(true);
      }
      co_return out;
    }
    if (r.readError) {
      out.read = fail(isEof(r.readError)
                          ? util::Error{std::string(kUnexpectedEof), r.readError}
                          : conn_->readError(r.readError));
      co_return out;
    }
    out.read = r.moved;
    if (r.writeError) {
      // Bytes taken from the origin did not all reach the client: the rest of this body, and the
      // connection, can no longer be used.
      out.writeError = r.writeError;
      fail(util::Error{std::string(kBodyAbandoned), r.writeError});
      co_return out;
    }
    if (byLength) {
      remaining_ -= r.moved;
      if (remaining_ == 0) finish(true);
    }
    co_return out;
  }

 private:
  void finish(bool complete) {
    finished_ = true;
    conn_->bodyEnded(complete);
  }

  util::Error fail(util::Error e) {
    failed_ = e;
    finish(false);
    return e;
  }

  std::size_t take(asio::mutable_buffer buf, std::size_t want) {
    auto v = conn_->rbuf_.view();
    std::size_t n = std::min(want, v.size());
    std::memcpy(buf.data(), v.data(), n);
    conn_->rbuf_.consume(n);
    return n;
  }

  asio::awaitable<util::Result<std::size_t>> readPlain(asio::mutable_buffer buf) {
    const bool byLength = kind_ == http::BodyKind::Length;
    std::size_t want = buf.size();
    if (byLength) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, remaining_));
    std::size_t n = 0;
    asio::error_code ec;
    if (!conn_->rbuf_.empty()) {
      n = take(buf, want);
    } else if (want >= kReadBytes) {
      // A large read goes straight into the caller's buffer.
      auto [rec, got] = co_await conn_->readSome(asio::buffer(buf.data(), want));
      ec = rec;
      n = got;
    } else {
      auto st = co_await conn_->fill();
      if (st.ok()) {
        n = take(buf, want);
      } else {
        ec = st.error().code ? st.error().code : asio::error::eof;
      }
    }
    if (n == 0 && ec) {
      if (isEof(ec) && !byLength) {
        finish(true);
        co_return std::size_t{0};
      }
      co_return fail(isEof(ec) ? util::Error{std::string(kUnexpectedEof), ec}
                               : conn_->readError(ec));
    }
    if (byLength) {
      remaining_ -= n;
      if (remaining_ == 0) finish(true);
    }
    co_return n;
  }

  asio::awaitable<util::Result<std::size_t>> readChunked(asio::mutable_buffer buf) {
    for (;;) {
      if (conn_->rbuf_.empty()) {
        auto st = co_await conn_->fill();
        if (!st.ok()) {
          const auto& code = st.error().code;
          co_return fail(!code || isEof(code) ? util::Error{std::string(kUnexpectedEof), code}
                                              : st.error());
        }
      }
      // Offering no more than fits keeps a data step within the caller's buffer.
      auto view = conn_->rbuf_.view().substr(0, buf.size());
      auto step = decoder_.next(view);
      switch (step.status) {
        case http::ChunkedDecoder::Status::Data: {
          std::memcpy(buf.data(), step.data.data(), step.data.size());
          conn_->rbuf_.consume(step.consumed);
          co_return step.data.size();
        }
        case http::ChunkedDecoder::Status::Done:
          conn_->rbuf_.consume(step.consumed);
          finish(true);
          co_return std::size_t{0};
        case http::ChunkedDecoder::Status::Bad:
          co_return fail(util::Error{std::string(kMalformedChunked)});
        case http::ChunkedDecoder::Status::NeedMore:
          conn_->rbuf_.consume(step.consumed);
          break;
      }
    }
  }

  std::shared_ptr<OriginConn> conn_;
  http::BodyKind kind_;
  std::uint64_t remaining_;
  http::ChunkedDecoder decoder_;
  bool finished_ = false;
  std::optional<util::Error> failed_;
};

// ---- the body as the caller sees it, on the caller's strand ----

// Hands every read and the close to the connection's strand, and on close makes sure the request
// writer has let go of the request body.
class OriginConn::ClientBody final : public http::Body, public DirectBody {
 public:
  ClientBody(std::shared_ptr<OriginConn> conn, std::unique_ptr<http::Body> inner, RawBody* raw,
             std::shared_ptr<Exchange> exchange)
      : conn_(std::move(conn)),
        inner_(std::move(inner)),
        raw_(raw),
        exchange_(std::move(exchange)) {}

  asio::awaitable<util::Result<std::size_t>> read(asio::mutable_buffer buf) override {
    if (!inner_ || ended_) co_return std::size_t{0};
    auto out = co_await runOn(conn_->strand(), readOn(inner_.get(), raw_, buf));
    ended_ = out.ended || (out.result.ok() && *out.result == 0);
    co_return std::move(out.result);
  }

  bool movable() const override { return raw_ != nullptr && raw_->movable(); }

  asio::awaitable<std::optional<DirectMove>> moveTo(net::tcp::socket& to,
                                                    std::size_t max) override {
    if (!inner_ || ended_ || raw_ == nullptr) co_return std::nullopt;
    auto out = co_await runOn(conn_->strand(), moveOn(raw_, &to, max));
    ended_ = out.ended;
    co_return std::move(out.move);
  }

  asio::awaitable<util::Status> close() override {
    util::Status st = util::okStatus();
    if (ended_ && raw_ != nullptr) {
      // A plain body that ended has already given the connection back; nothing is left to do
      // on its strand.
      inner_.reset();
    } else if (inner_) {
      st = co_await runOn(conn_->strand(), closeAndDrop(std::move(inner_)));
    }
    co_await endWriter(exchange_, conn_);
    co_return st;
  }

 private:
  struct MoveOutcome {
    std::optional<DirectMove> move;
    bool ended;
  };

  static asio::awaitable<MoveOutcome> moveOn(RawBody* raw, net::tcp::socket* to, std::size_t max) {
    auto m = co_await raw->moveTo(*to, max);
    co_return MoveOutcome{std::move(m), raw->finished()};
  }

  static asio::awaitable<ReadOutcome> readOn(http::Body* body, RawBody* raw,
                                             asio::mutable_buffer buf) {
    auto r = co_await body->read(buf);
    const bool ended = raw != nullptr && raw->finished();
    co_return ReadOutcome{std::move(r), ended};
  }

  std::shared_ptr<OriginConn> conn_;
  std::unique_ptr<http::Body> inner_;  // used on the connection's strand; null when empty
  RawBody* raw_;                       // inner_ itself when it is the plain body, else null
  std::shared_ptr<Exchange> exchange_;
  bool ended_ = false;
};

// ---- the connection ----

OriginConn::OriginConn(net::tcp::socket socket, OriginTarget target)
    : strand_(socket.get_executor()),
      plain_(std::move(socket)),
      key_(std::move(target.key)),
      scheme_(std::move(target.scheme)),
      addr_(std::move(target.addr)),
      tlsContext_(std::move(target.tls)),
      pool_(std::move(target.pool)),
      bodyDone_(strand_, 1) {
  asio::error_code lec, rec;
  auto local = plain_.local_endpoint(lec);
  auto remote = plain_.remote_endpoint(rec);
  endpoints_ = (lec ? std::string("?") : net::endpointText(local)) + "->" +
               (rec ? addr_ : net::endpointText(remote));
  rbuf_.data.resize(kReadBytes);
}

OriginConn::~OriginConn() = default;

asio::awaitable<util::Result<std::shared_ptr<OriginConn>>> OriginConn::open(OriginTarget target) {
  auto dialed = co_await target.dial("tcp", target.addr);
  if (!dialed.ok()) co_return dialed.error();
  std::shared_ptr<OriginConn> conn(new OriginConn(std::move(dialed.value()), std::move(target)));
  if (conn->scheme_ == "https") {
    auto st = co_await conn->handshake(serverNameOf(conn->addr_));
    if (!st.ok()) {
      conn->closeHere();
      co_return st.error();
    }
  }
  conn->startReader();
  co_return conn;
}

asio::awaitable<util::Status> OriginConn::handshake(std::string serverName) {
  tls_.emplace(std::move(plain_), *tlsContext_);
  SSL* ssl = tls_->native_handle();
  asio::error_code ipError;
  asio::ip::make_address(serverName, ipError);
  if (ipError) {
    SSL_set_tlsext_host_name(ssl, serverName.c_str());
    SSL_set1_host(ssl, serverName.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), serverName.c_str());
  }
  auto [ec] = co_await tls_->async_handshake(asio::ssl::stream_base::client, net::use_nothrow);
  if (!ec) co_return util::okStatus();
  std::string reason;
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    reason = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
  } else {
    reason = ec.message();
  }
  co_return util::Error{"tls: handshake with " + addr_ + " failed: " + reason, ec};
}

void OriginConn::startReader() {
  asio::co_spawn(strand_, readLoop(shared_from_this()),
                 net::logEscaped("origin connection reader"));
}

void OriginConn::close() {
  asio::dispatch(strand_, [self = shared_from_this()] { self->closeHere(); });
}

void OriginConn::closeHere() {
  if (closed_) return;
  closed_ = true;
  markBroken();
  asio::error_code ignored;
  if (tls_) {
    tls_->lowest_layer().close(ignored);
  } else {
    plain_.close(ignored);
  }
  bodyDone_.try_send(asio::error_code{}, false);
  if (expecting_ && expect_.exchange) {
    Exchange::Event ev;
    ev.kind = Exchange::Event::Kind::Closed;
    expect_.exchange->events.try_send(asio::error_code{}, std::move(ev));
  }
  if (auto pool = pool_.lock()) pool->remove(this);
}

void OriginConn::bodyEnded(bool complete) {
  if (!awaitingBody_) {
    endedEarly_ = true;
    earlyComplete_ = complete;
    return;
  }
  // Settled before the caller sees the end, so its next request finds the connection idle.
  awaitingBody_ = false;
  settle(complete);
  bodyDone_.try_send(asio::error_code{}, complete);
}

void OriginConn::settle(bool complete) {
  if (closed_) return;
  if (complete && keepAfter_ && !broken() && !requestWritten_ && lastWriteInFlight_) {
    // The origin answered while the request's last write has not reported back yet: decide once
    // it has, instead of giving up a reusable connection.
    settleAfterWrite_ = true;
    return;
  }
  // A request still going out, or a response not read to its end, rule the connection out.
  if (!keepAfter_ || !complete || broken() || !requestWritten_) {
    closeHere();
    return;
  }
  current_.reset();
  expect_ = Expectation{};
  if (!rbuf_.empty()) {
    // Bytes beyond the response are not the answer to anything.
    const std::string first(rbuf_.view().substr(0, 1));
    logging::writeLine(util::fill(kUnsolicitedResponse, {util::quote(first), "<nil>"}));
    closeHere();
    return;
  }
  auto pool = pool_.lock();
  if (!pool) {
    closeHere();
    return;
  }
  pool->put(shared_from_this());
}

void OriginConn::abortWrite(std::shared_ptr<Exchange> exch) {
  asio::dispatch(strand_, [self = shared_from_this(), exch = std::move(exch)] {
    if (self->current_ == exch && !self->requestWritten_) self->closeHere();
  });
}

asio::awaitable<util::Status> OriginConn::begin(Expectation e, std::string bytes, bool last) {
  co_return co_await runOn(strand_,
                           beginOn(shared_from_this(), std::move(e), std::move(bytes), last));
}

asio::awaitable<util::Status> OriginConn::beginOn(std::shared_ptr<OriginConn> self, Expectation e,
                                                  std::string bytes, bool last) {
  if (self->closed_ || self->broken()) {
    co_return util::Error{std::string(kClosedBeforeResponse)};
  }
  auto exch = e.exchange;
  self->current_ = e.exchange;
  self->expect_ = std::move(e);
  self->expecting_ = true;
  self->requestWritten_ = false;
  self->settleAfterWrite_ = false;
  self->endedEarly_ = false;
  self->awaitingBody_ = false;
  co_return co_await writeOn(std::move(self), std::move(exch), std::move(bytes), last);
}

asio::awaitable<util::Status> OriginConn::write(std::shared_ptr<Exchange> exch, std::string bytes,
                                                bool last) {
  co_return co_await runOn(strand_,
                           writeOn(shared_from_this(), std::move(exch), std::move(bytes), last));
}

asio::awaitable<util::Status> OriginConn::writeOn(std::shared_ptr<OriginConn> self,
                                                  std::shared_ptr<Exchange> exch, std::string bytes,
                                                  bool last) {
  if (self->closed_ || exch != self->current_) {
    co_return util::Error{"write tcp " + self->endpoints_ + ": use of closed network connection"};
  }
  asio::error_code ec;
  if (last) self->lastWriteInFlight_ = true;
  if (self->tls_) {
    auto [wec, n] = co_await asio::async_write(*self->tls_, asio::buffer(bytes), net::use_nothrow);
    ec = wec;
  } else {
    auto [wec, n] = co_await asio::async_write(self->plain_, asio::buffer(bytes), net::use_nothrow);
    ec = wec;
  }
  if (last) self->lastWriteInFlight_ = false;
  const bool settleNow = self->settleAfterWrite_ && exch == self->current_;
  self->settleAfterWrite_ = false;
  if (ec) {
    self->markBroken();
    if (settleNow) self->closeHere();
    co_return util::Error{"write tcp " + self->endpoints_ + ": " + ec.message(), ec};
  }
  if (last && exch == self->current_) self->requestWritten_ = true;
  if (settleNow) self->settle(true);
  co_return util::okStatus();
}

asio::awaitable<std::tuple<asio::error_code, std::size_t>> OriginConn::readSome(
    asio::mutable_buffer buf) {
  if (tls_) co_return co_await tls_->async_read_some(buf, net::use_nothrow);
  co_return co_await plain_.async_read_some(buf, net::use_nothrow);
}

util::Error OriginConn::readError(const asio::error_code& ec) const {
  if (isEof(ec)) return util::Error{std::string(kEof), asio::error::eof};
  return util::Error{"read tcp " + endpoints_ + ": " + ec.message(), ec};
}

asio::awaitable<util::Status> OriginConn::fill() {
  auto [ec, n] = co_await readSome(rbuf_.prepare(kReadBytes));
  rbuf_.commit(n);
  if (n == 0 && ec) co_return readError(ec);
  co_return util::okStatus();
}

void OriginConn::deliver(util::Result<Response> r) { deliverTo(expect_.exchange, std::move(r)); }

void OriginConn::deliverTo(const std::shared_ptr<Exchange>& exchange, util::Result<Response> r) {
  expecting_ = false;
  Exchange::Event ev;
  ev.kind = Exchange::Event::Kind::Response;
  if (r.ok()) {
    ev.response = std::move(r.value());
  } else {
    ev.error = std::move(r.error());
  }
  exchange->events.try_send(asio::error_code{}, std::move(ev));
}

asio::awaitable<util::Result<std::size_t>> OriginConn::readHead() {
  std::size_t scanned = 0;
  for (;;) {
    auto view = rbuf_.view();
    std::size_t end = http::findHeadEnd(view, scanned);
    if (end > http::kMaxHeadBytes || (end == 0 && view.size() >= http::kMaxHeadBytes)) {
      co_return util::Error{std::string(kResponseHeadTooLarge)};
    }
    if (end > 0) co_return end;
    const bool started = !view.empty();
    auto st = co_await fill();
    if (!st.ok()) {
      if (st.error().code == asio::error::eof) {
        co_return util::Error{std::string(started ? kUnexpectedEof : kEof), asio::error::eof};
      }
      co_return st.error();
    }
  }
}

asio::awaitable<util::Result<Response>> OriginConn::readResponse() {
  for (;;) {
    auto len = co_await readHead();
    if (!len.ok()) co_return len.error();
    auto parsed = http::parseResponseHead(rbuf_.view().substr(0, *len), expect_.method);
    rbuf_.consume(*len);
    rbuf_.shrinkTo(kReadBytes);
    if (!parsed.ok()) co_return parsed.error();
    // Interim answers are passed over; the answer behind them is the response.
    if (http::isInterimStatus(parsed->status)) continue;
    Response resp;
    resp.head = std::move(parsed.value());
    std::unique_ptr<http::Body> body;
    RawBody* raw = nullptr;
    if (resp.head.bodyKind != http::BodyKind::Empty) {
      auto plain = std::make_unique<RawBody>(shared_from_this(), resp.head.bodyKind,
                                             resp.head.contentLength);
      raw = plain.get();
      body = std::move(plain);
      if (expect_.addedGzip && resp.head.header.get("Content-Encoding") == "gzip") {
        resp.head.header.del("Content-Encoding");
        resp.head.header.del("Content-Length");
        resp.head.contentLength = -1;
        auto gz = std::make_unique<GzipBody>(std::move(body));
        auto st = co_await gz->readHeader();
        if (!st.ok()) co_return st.error();
        body = std::move(gz);
        raw = nullptr;
      }
    }
    resp.body =
        std::make_unique<ClientBody>(shared_from_this(), std::move(body), raw, expect_.exchange);
    co_return resp;
  }
}

asio::awaitable<void> OriginConn::readLoop(std::shared_ptr<OriginConn> self) {
  for (;;) {
    if (rbuf_.empty()) {
      auto st = co_await fill();
      if (!st.ok()) {
        // Closed on purpose: whoever closed it has told the waiting round trip.
        if (closed_) co_return;
        if (expecting_) deliver(st.error());
        closeHere();
        co_return;
      }
    }
    if (!expecting_) {
      const std::string first(rbuf_.view().substr(0, 1));
      logging::writeLine(util::fill(kUnsolicitedResponse, {util::quote(first), "<nil>"}));
      closeHere();
      co_return;
    }
    auto resp = co_await readResponse();
    if (!resp.ok()) {
      if (!closed_) deliver(std::move(resp.error()));
      closeHere();
      co_return;
    }
    const auto& head = resp->head;
    keepAfter_ = !head.close && !expect_.requestClose && head.status >= 200;
    const bool hasBody = head.bodyKind != http::BodyKind::Empty;
    if (!hasBody) {
      // Settled before the caller sees the response, so that its next request finds the
      // connection idle.
      auto exchange = expect_.exchange;
      expecting_ = false;
      settle(true);
      deliverTo(exchange, std::move(resp));
      if (closed_) co_return;
      continue;
    }
    deliver(std::move(resp));
    if (endedEarly_) {
      endedEarly_ = false;
      settle(earlyComplete_);
    } else {
      awaitingBody_ = true;
      co_await bodyDone_.async_receive(net::use_nothrow);
    }
    if (closed_) co_return;
  }
}

asio::awaitable<void> endWriter(std::shared_ptr<Exchange> exch, std::shared_ptr<OriginConn> conn) {
  if (!exch->writerRunning) co_return;
  conn->abortWrite(exch);
  exch->stop.try_send(asio::error_code{}, true);
  while (exch->writerRunning) {
    auto [ec, ev] = co_await exch->events.async_receive(net::use_nothrow);
    if (ec) break;
    if (ev.kind == Exchange::Event::Kind::WriteEnded) exch->writerRunning = false;
  }
}

}  // namespace proxy
