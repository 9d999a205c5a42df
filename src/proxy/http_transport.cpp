#include "proxy/http_transport.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "http/chunked.hpp"
#include "http/url.hpp"
#include "net/connect.hpp"
#include "proxy/idle_pool.hpp"
#include "proxy/origin_conn.hpp"
#include "util/strings.hpp"

namespace proxy {
namespace {

using namespace asio::experimental::awaitable_operators;
using Kind = Exchange::Event::Kind;

// How long a round trip whose connection was found closed still waits for the reader's reason.
constexpr auto kClosedGrace = std::chrono::milliseconds(100);
// Request body bytes taken from the client per read.
constexpr std::size_t kBodyPiece = 32 * 1024;

constexpr std::string_view kBodyLengthMismatch = "http: ContentLength=%d with Body length %d";
constexpr std::string_view kWriterStopped = "http: request body no longer wanted";

std::string cleanValue(std::string_view value) {
  std::string s(value);
  for (char& c : s) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return std::string(util::trim(s));
}

bool isFramingOrSpecial(std::string_view name) {
  return name == "Host" || name == "User-Agent" || name == "Content-Length" ||
         name == "Transfer-Encoding" || name == "Trailer";
}

asio::awaitable<util::Result<PooledPtr>> openPooled(OriginTarget target) {
  auto conn = co_await OriginConn::open(std::move(target));
  if (!conn.ok()) co_return conn.error();
  co_return PooledPtr(std::move(conn.value()));
}

// Opens one connection to a fixed target each time it is called.
struct Opener {
  OriginTarget target;
  asio::awaitable<util::Result<PooledPtr>> operator()() const { return openPooled(target); }
};

// One read of the request body, in a form the awaitable operators can carry.
struct Piece {
  std::size_t n = 0;
  std::optional<util::Error> error;
};

asio::awaitable<Piece> readPiece(std::shared_ptr<http::Body> body, asio::mutable_buffer buf) {
  auto r = co_await body->read(buf);
  if (!r.ok()) co_return Piece{0, std::move(r.error())};
  co_return Piece{*r, std::nullopt};
}

// Streams the body in its framing after the head; each piece goes out as it comes, so an origin
// sees what the client has sent so far.
asio::awaitable<util::Status> sendBody(std::shared_ptr<Exchange> exch,
                                       std::shared_ptr<OriginConn> conn,
                                       std::shared_ptr<http::Body> body, RequestFraming framing) {
  const bool chunked = framing.kind == RequestFraming::Kind::Chunked;
  std::vector<char> buf(body ? kBodyPiece : 0);
  std::int64_t sent = 0;
  for (;;) {
    Piece piece;
    if (body) {
      auto got = co_await (readPiece(body, asio::buffer(buf)) ||
                           exch->stop.async_receive(net::use_nothrow));
      if (got.index() == 1) co_return util::Error{std::string(kWriterStopped)};
      piece = std::move(std::get<0>(got));
    }
    if (piece.error) co_return std::move(*piece.error);
    if (piece.n == 0) {
      if (!chunked) {
        co_return util::Error{util::fill(kBodyLengthMismatch,
                                         {std::to_string(framing.length), std::to_string(sent)})};
      }
      co_return co_await conn->write(exch, std::string(http::kLastChunk), true);
    }
    std::string_view data(buf.data(), piece.n);
    std::string out;
    bool last = false;
    if (chunked) {
      http::appendChunk(out, data);
    } else {
      const auto left = static_cast<std::size_t>(framing.length - sent);
      if (data.size() >= left) {
        data = data.substr(0, left);
        last = true;
      }
      out.append(data);
      sent += static_cast<std::int64_t>(data.size());
    }
    auto st = co_await conn->write(exch, std::move(out), last);
    if (!st.ok() || last) co_return st;
  }
}

// The writing side of a round trip with a body; its end, failed or not, is an event of the
// exchange.
asio::awaitable<void> writeBody(std::shared_ptr<Exchange> exch, std::shared_ptr<OriginConn> conn,
                                std::shared_ptr<http::Body> body, RequestFraming framing) {
  auto st = co_await sendBody(exch, conn, std::move(body), framing);
  Exchange::Event ev;
  ev.kind = Kind::WriteEnded;
  if (!st.ok()) {
    // The origin saw at most part of the request: the connection can carry nothing more.
    conn->markBroken();
    ev.error = std::move(st.error());
  }
  exch->events.try_send(asio::error_code{}, std::move(ev));
}

// Waits for whichever comes first: the response or a read error, a failed write, or the
// connection found closed (then the reader still gets a short grace to name the cause).
asio::awaitable<util::Result<Response>> awaitResponse(std::shared_ptr<Exchange> exch,
                                                      std::shared_ptr<OriginConn> conn) {
  std::optional<asio::steady_timer> grace;
  for (;;) {
    Exchange::Event ev;
    if (!grace) {
      auto [ec, got] = co_await exch->events.async_receive(net::use_nothrow);
      if (ec) co_return util::Error{std::string(kClosedBeforeResponse), ec};
      ev = std::move(got);
    } else {
      auto got = co_await (exch->events.async_receive(net::use_nothrow) ||
                           grace->async_wait(net::use_nothrow));
      if (got.index() == 1) {
        co_await endWriter(exch, conn);
        co_return util::Error{std::string(kClosedBeforeResponse)};
      }
      auto& [ec, e] = std::get<0>(got);
      if (ec) co_return util::Error{std::string(kClosedBeforeResponse), ec};
      ev = std::move(e);
    }
    switch (ev.kind) {
      case Kind::Response:
        if (ev.error) {
          co_await endWriter(exch, conn);
          co_return std::move(*ev.error);
        }
        co_return std::move(ev.response);
      case Kind::WriteEnded:
        exch->writerRunning = false;
        if (ev.error) {
          conn->close();
          co_return std::move(*ev.error);
        }
        break;
      case Kind::Closed:
        if (!grace) {
          grace.emplace(co_await asio::this_coro::executor, kClosedGrace);
        }
        break;
      case Kind::None:
        break;
    }
  }
}

class HttpTransport final : public Transport {
 public:
  HttpTransport()
      : dial_(net::plainDialer()), pool_(IdlePool::create()) {}
  ~HttpTransport() override { pool_->closeAll(); }

  asio::awaitable<util::Result<Response>> roundTrip(http::Request& request) override;
  void setDial(net::DialFunc dial) override { dial_ = std::move(dial); }
  net::DialFunc dial() const override { return dial_; }

 private:
  // Made with the first https request: loading the trust settings costs a few megabytes of
  // memory that a proxy for plain HTTP never needs.
  const std::shared_ptr<asio::ssl::context>& tlsContext() {
    std::call_once(tlsOnce_, [this] { tls_ = makeTlsClientContext(); });
    return tls_;
  }

  net::DialFunc dial_;
  std::once_flag tlsOnce_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::shared_ptr<IdlePool> pool_;
};

asio::awaitable<util::Result<Response>> HttpTransport::roundTrip(http::Request& request) {
  const http::Url& url = request.url;
  if (url.scheme != "http" && url.scheme != "https") {
    co_return util::Error{std::string(kUnsupportedScheme) + " " + util::quote(url.scheme)};
  }
  if (url.host.empty()) co_return util::Error{std::string(kNoHost)};

  OriginTarget target;
  target.scheme = url.scheme;
  target.addr = originAddress(url.scheme, url.host);
  target.key = url.scheme + "|" + target.addr;
  target.dial = dial_;
  if (url.scheme == "https") target.tls = tlsContext();
  target.pool = pool_;
  auto ex = co_await asio::this_coro::executor;
  const std::string key = target.key;
  // Built apart from the co_await below: GCC 12 mishandles lambda temporaries inside one.
  IdlePool::MakeConn make = Opener{std::move(target)};
  auto got = co_await pool_->get(key, std::move(make), ex);
  if (!got.ok()) co_return got.error();
  auto conn = std::static_pointer_cast<OriginConn>(std::move(got.value()));

  RequestFraming framing = requestFraming(request);
  std::string first;
  if (request.atLeast(1, 1) && request.contentLength == 0 && request.body) {
    // A body announced as empty that still has a byte goes out chunked, that byte first.
    char byte = 0;
    auto probe = co_await request.body->read(asio::buffer(&byte, 1));
    if (!probe.ok()) {
      pool_->put(conn);
      co_return probe.error();
    }
    if (*probe == 1) {
      framing = RequestFraming{RequestFraming::Kind::Chunked, 0};
      first.assign(1, byte);
    }
  }
  // A byte range of a compressed answer is not the range asked for (origins ignore Range then),
  // so a ranged request is sent, and answered, as a HEAD is: without gzip.
  const bool addGzip = !request.header.has("Accept-Encoding") && request.method != "HEAD" &&
                       !request.header.has("Range");
  std::string head = requestHead(request, framing, addGzip);
  http::appendChunk(head, first);
  // Without body bytes to stream, the head is the whole request and goes out in one write.
  const bool streams = framing.kind == RequestFraming::Kind::Chunked ||
                       (framing.kind == RequestFraming::Kind::Length && framing.length > 0);

  auto exch = std::make_shared<Exchange>(ex);
  Expectation expectation;
  expectation.method = request.method.empty() ? "GET" : request.method;
  expectation.addedGzip = addGzip;
  expectation.requestClose = request.close;
  expectation.exchange = exch;
  auto st = co_await conn->begin(std::move(expectation), std::move(head), !streams);
  if (!st.ok()) {
    conn->close();
    co_return st.error();
  }
  if (streams) {
    exch->writerRunning = true;
    asio::co_spawn(ex, writeBody(exch, conn, request.body, framing),
                   net::logEscaped("origin request writer"));
  }
  co_return co_await awaitResponse(exch, conn);
}

}  // namespace

std::string originAddress(std::string_view scheme, std::string_view host) {
  auto colon = host.rfind(':');
  auto bracket = host.rfind(']');
  const bool hasPort =
      colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
  std::string addr(host);
  if (!hasPort) addr += scheme == "https" ? ":443" : ":80";
  return addr;
}

RequestFraming requestFraming(const http::Request& request) {
  const bool unknown = request.contentLength < 0;
  if (request.bodyKind == http::BodyKind::Chunked ||
      (unknown && (request.atLeast(1, 1) || request.bodyKind == http::BodyKind::UntilClose))) {
    return {RequestFraming::Kind::Chunked, 0};
  }
  if (request.contentLength > 0) return {RequestFraming::Kind::Length, request.contentLength};
  if (request.method == "POST" || request.method == "PUT") return {RequestFraming::Kind::Length, 0};
  return {RequestFraming::Kind::None, 0};
}

std::string requestHead(const http::Request& request, const RequestFraming& framing, bool addGzip) {
  std::string h;
  h.reserve(512);
  h += request.method.empty() ? std::string_view("GET") : std::string_view(request.method);
  h += ' ';
  h += http::requestTarget(request.url);
  h += " HTTP/1.1\r\nHost: ";
  h += cleanValue(request.host.empty() ? request.url.host : request.host);
  h += "\r\n";
  std::string agent = request.header.has("User-Agent")
                          ? cleanValue(request.header.get("User-Agent"))
                          : std::string(kDefaultUserAgent);
  if (!agent.empty()) {
    h += "User-Agent: ";
    h += agent;
    h += "\r\n";
  }
  if (request.close) h += "Connection: close\r\n";
  switch (framing.kind) {
    case RequestFraming::Kind::Chunked:
      h += "Transfer-Encoding: chunked\r\n";
      break;
    case RequestFraming::Kind::Length:
      h += "Content-Length: ";
      h += std::to_string(framing.length);
      h += "\r\n";
      break;
    case RequestFraming::Kind::None:
      break;
  }
  for (const http::Field* f : request.header.sorted()) {
    if (isFramingOrSpecial(f->name)) continue;
    if (f->name.find_first_of("\r\n") != std::string::npos) continue;
    h += f->name;
    h += ": ";
    h += cleanValue(f->value);
    h += "\r\n";
  }
  if (addGzip) h += "Accept-Encoding: gzip\r\n";
  h += "\r\n";
  return h;
}

std::unique_ptr<Transport> makeHttpTransport() { return std::make_unique<HttpTransport>(); }

}  // namespace proxy
