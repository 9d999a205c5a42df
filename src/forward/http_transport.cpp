#include "forward/http_transport.hpp"

#include <mutex>
#include <optional>
#include <vector>

#include "forward/idle_pool.hpp"
#include "forward/origin_conn.hpp"
#include "http/body_reader.hpp"
#include "http/chunked.hpp"
#include "http/gzip_body.hpp"
#include "http/url.hpp"
#include "log/writer.hpp"
#include "net/connect.hpp"
#include "net/limits.hpp"
#include "upstream/connect_request.hpp"
#include "util/strings.hpp"

namespace forward {
namespace {

using namespace asio::experimental::awaitable_operators;

// Request body bytes taken from the client per read.
constexpr std::size_t kBodyPiece = 32 * 1024;
// Room in a request head for what is not a field of the client's: the request line's method and
// version, Host, User-Agent, framing, Accept-Encoding, and the line ends.
constexpr std::size_t kHeadRoom = 512;

bool isFramingOrSpecial(std::string_view name) {
  return name == "Host" || name == "User-Agent" || name == "Content-Length" ||
         name == "Transfer-Encoding" || name == "Trailer";
}

// One request and its response on one origin connection, on the caller's loop. The connection
// goes back to the pool the moment both are complete (so that the caller's next request finds
// it), and is closed when either side was cut short.
class Exchange {
 public:
  // How far the exchange has come; the connection is released exactly once.
  enum class Progress {
    Exchanging,    // the request goes out, the response comes in
    RequestDone,   // the request is out; the response still comes in
    ResponseDone,  // the response was read to its end; the request still goes out
    Broken,        // one side failed or was cut short: the connection closes at the end
    Released,      // given back to the pool, or closed; never touched again
  };
  // What the request's writing side is doing.
  enum class Writer { Off, Reading, Writing, WritingLast, Ended };

  Exchange(IdlePool& pool, OriginPtr conn, bool requestClose)
      : pool_(pool),
        conn_(std::move(conn)),
        requestClose_(requestClose),
        stop_(conn_->executor(), asio::steady_timer::time_point::max()) {}
  ~Exchange() { release(); }

  // The connection, until it is released.
  OriginConn& conn() { return *conn_; }
  Progress progress() const { return progress_; }
  // The local "host:port" of the connection while the exchange holds it; empty once released.
  std::string outgoing() const { return conn_ ? conn_->localText() : std::string(); }

  void requestSent() {
    writer_ = Writer::Ended;
    if (progress_ == Progress::Exchanging) {
      progress_ = Progress::RequestDone;
    } else if (progress_ == Progress::ResponseDone) {
      release();
    }
  }
  void responseEnded(bool complete) {
    if (!complete) {
      broken();
    } else if (progress_ == Progress::Exchanging) {
      progress_ = Progress::ResponseDone;
    } else if (progress_ == Progress::RequestDone) {
      release();
    }
  }
  void broken() {
    if (progress_ != Progress::Released) progress_ = Progress::Broken;
  }
  // Whether the response and its request allow another request on the connection.
  void setKeepAlive(bool keep) { keep_ = keep && !requestClose_; }

  // The writing side failed: the connection can carry nothing more. Before the response head,
  // the reading side learns of it through the closed connection and reports this error.
  void writeFailed(util::Error e, bool headSeen) {
    writer_ = Writer::Ended;
    broken();
    if (!headSeen) {
      writeError_ = std::move(e);
      conn_->close();
    }
  }
  const std::optional<util::Error>& writeError() const { return writeError_; }

  void setWriter(Writer w) { writer_ = w; }
  Writer writer() const { return writer_; }
  asio::steady_timer& stopSignal() { return stop_; }

  // Ends the writing side once the response is over: a last write that already went out may
  // report back first; anything else of the request is given up, and with it the connection.
  asio::awaitable<void> stopWriter() {
    if (writer_ == Writer::WritingLast) {
      auto ex = co_await asio::this_coro::executor;
      co_await asio::post(ex, asio::use_awaitable);
    }
    if (writer_ == Writer::Off || writer_ == Writer::Ended) co_return;
    broken();
    conn_->close();
    // Also stops a writer that is not waiting yet: every later wait ends at once.
    stop_.expires_at(asio::steady_timer::time_point::min());
  }

  // Back to the pool when both sides are complete and keep-alive holds; closed otherwise.
  void release() {
    if (progress_ == Progress::Released) return;
    const bool reuse =
        keep_ && (progress_ == Progress::RequestDone || progress_ == Progress::ResponseDone) &&
        writer_ == Writer::Ended;
    progress_ = Progress::Released;
    if (reuse && conn_->buffer().empty()) {
      pool_.put(std::move(conn_));
      return;
    }
    if (reuse) {
      // Bytes beyond the response are not the answer to anything.
      const char first = conn_->buffer().view().front();
      logging::writeLine(
          util::fill(kUnsolicitedResponse, {util::quote(std::string_view(&first, 1)), "<nil>"}));
    }
    conn_->close();
  }

 private:
  IdlePool& pool_;
  OriginPtr conn_;
  bool requestClose_;
  bool keep_ = false;
  Progress progress_ = Progress::Exchanging;
  Writer writer_ = Writer::Off;
  std::optional<util::Error> writeError_;
  asio::steady_timer stop_;  // cancelled to stop the writing side
};

// A response body read off its origin connection by its framing; its end (or its failure, or an
// early close) settles the connection's fate.
class OriginBody final : public http::Body {
 public:
  OriginBody(Exchange& x, http::BodyKind kind, std::int64_t length)
      : x_(x), reader_(kind, length) {}
  ~OriginBody() override { settle(); }

  asio::awaitable<util::Result<std::size_t>> read(asio::mutable_buffer buf) override {
    if (settled_) {
      if (reader_.state() == http::FramedReader::State::Ended) co_return std::size_t{0};
      co_return util::Error{std::string(http::kUnexpectedEof)};
    }
    auto got = co_await reader_.read(x_.conn(), buf);
    if (reader_.state() != http::FramedReader::State::Open) settle();
    co_return got;
  }

  asio::awaitable<util::Status> close() override {
    settle();
    co_return util::okStatus();
  }

  http::DirectSource directSource() override {
    if (settled_) return {};
    net::tcp::socket* socket = x_.conn().plainSocket();
    const std::uint64_t room = reader_.directRoom(x_.conn().buffer());
    if (socket == nullptr || room == 0) return {};
    return {socket, room};
  }

  util::Result<std::size_t> directMoved(std::size_t moved, bool ended,
                                        asio::error_code readError) override {
    util::Result<std::size_t> out = moved;
    if (readError) {
      out = reader_.directFailed(readError == asio::error::eof
                                     ? util::Error{std::string(http::kUnexpectedEof), readError}
                                     : x_.conn().readError(readError));
    } else if (ended) {
      reader_.directTaken(0);
      if (reader_.state() == http::FramedReader::State::Failed) {
        out = util::Error{std::string(http::kUnexpectedEof), asio::error::eof};
      } else {
        out = std::size_t{0};
      }
    } else {
      reader_.directTaken(moved);
    }
    if (reader_.state() != http::FramedReader::State::Open) settle();
    return out;
  }

 private:
  void settle() {
    if (settled_) return;
    settled_ = true;
    x_.responseEnded(reader_.state() == http::FramedReader::State::Ended);
  }

  Exchange& x_;
  http::FramedReader reader_;
  bool settled_ = false;
};

// The body of a response that has none. Its end is settled when the caller closes it, so that
// the connection stays with the exchange while the caller looks at the response.
class EmptyBody final : public http::Body {
 public:
  explicit EmptyBody(Exchange& x) : x_(x) {}
  ~EmptyBody() override { x_.responseEnded(true); }
  asio::awaitable<util::Result<std::size_t>> read(asio::mutable_buffer) override {
    co_return std::size_t{0};
  }
  asio::awaitable<util::Status> close() override {
    x_.responseEnded(true);
    co_return util::okStatus();
  }

 private:
  Exchange& x_;
};

// One read of the request body, in a form the awaitable operators can carry.
struct Piece {
  std::size_t n = 0;
  std::optional<util::Error> error;
};

asio::awaitable<Piece> readPiece(http::Body* body, asio::mutable_buffer buf) {
  auto r = co_await body->read(buf);
  if (!r.ok()) co_return Piece{0, std::move(r.error())};
  co_return Piece{*r, std::nullopt};
}

// Streams the request body in its framing after the head; each piece goes out as it comes, so an
// origin sees what the client has sent so far. `headSeen` tells whether the response head has
// arrived (a failure then no longer ends the exchange at once).
asio::awaitable<void> sendBody(Exchange& x, http::Body* body, RequestFraming framing,
                               const bool& headSeen) {
  const bool chunked = framing.kind == RequestFraming::Kind::Chunked;
  std::vector<char> buf(body ? kBodyPiece : 0);
  std::string out;
  std::int64_t sent = 0;
  for (;;) {
    Piece piece;
    if (body) {
      x.setWriter(Exchange::Writer::Reading);
      auto got = co_await (readPiece(body, asio::buffer(buf)) ||
                           x.stopSignal().async_wait(net::use_nothrow));
      if (got.index() == 1) co_return;  // stopped: the response is over
      piece = std::move(std::get<0>(got));
    }
    if (piece.error) {
      x.writeFailed(std::move(*piece.error), headSeen);
      co_return;
    }
    out.clear();
    bool last = false;
    if (piece.n == 0) {
      if (!chunked) {
        x.writeFailed(util::Error{util::fill(kBodyLengthMismatch, {std::to_string(framing.length),
                                                                   std::to_string(sent)})},
                      headSeen);
        co_return;
      }
      out = http::kLastChunk;
      last = true;
    } else if (chunked) {
      http::appendChunk(out, std::string_view(buf.data(), piece.n));
    } else {
      const auto left = static_cast<std::size_t>(framing.length - sent);
      const std::size_t n = std::min(piece.n, left);
      last = n == left;
      out.assign(buf.data(), n);
      sent += static_cast<std::int64_t>(n);
    }
    x.setWriter(last ? Exchange::Writer::WritingLast : Exchange::Writer::Writing);
    auto st = co_await x.conn().write(out);
    if (!st.ok()) {
      x.writeFailed(std::move(st.error()), headSeen);
      co_return;
    }
    if (last) {
      x.requestSent();
      co_return;
    }
  }
}

// Reads the response, hands it to the caller's handler and, once the handler is done with it,
// ends the writing side if it still runs.
asio::awaitable<void> receive(Exchange& x, const std::string& method, bool addedGzip,
                              ResponseHandler& onResponse, bool& headSeen) {
  auto head = co_await x.conn().readResponseHead(method);
  headSeen = true;
  util::Result<Response> result{Response{}};
  std::unique_ptr<OriginBody> raw;
  if (!head.ok()) {
    // A writing side that failed first closed the connection under the read: its error is the
    // cause.
    util::Error cause = x.writeError() ? *x.writeError() : std::move(head.error());
    x.broken();
    co_await x.stopWriter();
    result = std::move(cause);
  } else {
    Response& resp = result.value();
    resp.head = std::move(head.value());
    resp.outgoing = [&x] { return x.outgoing(); };
    x.setKeepAlive(!resp.head.close && resp.head.status >= 200);
    if (resp.head.bodyKind == http::BodyKind::Empty) {
      resp.body = std::make_unique<EmptyBody>(x);
    } else {
      auto body = std::make_unique<OriginBody>(x, resp.head.bodyKind, resp.head.contentLength);
      if (addedGzip && resp.head.header.get("Content-Encoding") == "gzip") {
        resp.head.header.del("Content-Encoding");
        resp.head.header.del("Content-Length");
        resp.head.contentLength = -1;
        auto gz = std::make_unique<http::GzipBody>(std::move(body));
        auto st = co_await gz->readHeader();
        if (!st.ok()) {
          x.broken();
          co_await x.stopWriter();
          result = st.error();
        } else {
          resp.body = std::move(gz);
        }
      } else {
        resp.body = std::move(body);
      }
    }
  }
  co_await onResponse(result);
  // A body the handler left unread ends here, and with it the connection's use.
  if (result.ok()) result.value().body.reset();
  co_await x.stopWriter();
}

class HttpTransport final : public Transport {
 public:
  HttpTransport(util::EnvReader env, std::size_t maxIdle, std::size_t perOrigin, bool keepOrigin)
      : env_(std::move(env)),
        dial_(net::plainDialer()),
        pool_(IdlePool::create(maxIdle, perOrigin)),
        keepOrigin_(keepOrigin) {}
  ~HttpTransport() override { pool_->closeAll(); }

  asio::awaitable<void> roundTrip(http::Request& request, ResponseHandler onResponse) override;
  void setDial(net::DialFunc dial) override { dial_ = std::move(dial); }
  net::DialFunc dial() const override { return dial_; }
  void closeIdle() override { pool_->closeAll(); }
  std::size_t idleConnections() const override { return pool_->idleTotal(); }

 private:
  // Made with the first https request: loading the trust settings costs a few megabytes of
  // memory that a proxy for plain HTTP never needs.
  const std::shared_ptr<asio::ssl::context>& tlsContext() {
    std::call_once(tlsOnce_, [this] { tls_ = makeTlsClientContext(); });
    return tls_;
  }

  util::EnvReader env_;
  net::DialFunc dial_;
  std::once_flag tlsOnce_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::shared_ptr<IdlePool> pool_;
  const bool keepOrigin_;
};

// The pool key of a request sent straight to its origin: "SCHEME|HOST:PORT", into `out`.
void directKey(std::string& out, std::string_view scheme, std::string_view addr) {
  out.assign(scheme);
  out += '|';
  out += addr;
}

// directKey in a buffer of the calling thread, valid until its next call on this thread; a plain
// function, so that no coroutine keeps the thread's buffer across a suspension.
const std::string& lookupKey(std::string_view scheme, std::string_view addr) {
  thread_local std::string key;
  directKey(key, scheme, addr);
  return key;
}

// Opens one connection to a fixed target each time it is called.
struct Opener {
  OriginTarget target;
  asio::awaitable<util::Result<OriginPtr>> operator()() const { return OriginConn::open(target); }
};

asio::awaitable<void> exchange(IdlePool& pool, OriginPtr conn, http::Request& request,
                               RequestFraming framing, std::string first, bool keepOrigin,
                               ResponseHandler& onResponse);

asio::awaitable<void> failWith(ResponseHandler& onResponse, util::Error e) {
  util::Result<Response> r = std::move(e);
  co_await onResponse(r);
}

asio::awaitable<void> HttpTransport::roundTrip(http::Request& request, ResponseHandler onResponse) {
  const http::Url& url = request.url;
  // Errors are named before they are awaited on: GCC 12 destroys temporaries made inside a
  // co_await expression twice.
  if (url.scheme != "http" && url.scheme != "https") {
    util::Error e{std::string(kUnsupportedScheme) + " " + util::quote(url.scheme)};
    co_await failWith(onResponse, std::move(e));
    co_return;
  }
  if (url.host.empty()) {
    util::Error e{std::string(kNoHost)};
    co_await failWith(onResponse, std::move(e));
    co_return;
  }

  std::string addr = originAddress(url.scheme, url.host);
  auto choice = upstream::chooseUpstream(addr, env_);
  if (!choice.ok()) {
    co_await failWith(onResponse, std::move(choice.error()));
    co_return;
  }
  std::optional<upstream::PlainUpstream> via = std::move(choice.value());
  // Most requests find an idle connection of their own loop: for them nothing else is set up
  // (no target, no maker, no wait), and without an upstream the key is looked up in a buffer of
  // this thread's, built without an allocation once it has grown.
  OriginPtr conn;
  const void* here = loopOf(co_await asio::this_coro::executor);
  if (!via) conn = pool_->takeIdle(lookupKey(url.scheme, addr), here);
  if (!conn) {
    OriginTarget target;
    target.scheme = url.scheme;
    target.addr = std::move(addr);
    target.via = std::move(via);
    if (!target.via) {
      directKey(target.key, url.scheme, target.addr);
    } else if (url.scheme == "http") {
      // One set of upstream connections carries the requests for every http destination.
      target.key = target.via->identity + "\n" + url.scheme;
    } else {
      target.key = target.via->identity + "\n" + url.scheme + "\n" + target.addr;
    }
    target.dial = dial_;
    if (url.scheme == "https" || (target.via && target.via->tls)) target.tls = tlsContext();
    const std::string key = target.key;
    // A client that leaves while an upstream is asked for a tunnel takes that connection along.
    const bool closeIfAbandoned = target.via.has_value();
    // Built apart from the co_await below: GCC 12 mishandles lambda temporaries inside one.
    IdlePool::MakeConn make = Opener{std::move(target)};
    auto got = co_await pool_->get(key, std::move(make), closeIfAbandoned);
    if (!got.ok()) {
      co_await failWith(onResponse, std::move(got.error()));
      co_return;
    }
    // On this loop, whichever loop it was made on.
    conn = std::move(got.value());
  }

  RequestFraming framing = requestFraming(request);
  std::string first;
  if (request.atLeast(1, 1) && request.contentLength == 0 && request.body) {
    // A body announced as empty that still has a byte goes out chunked, that byte first.
    char byte = 0;
    auto probe = co_await request.body->read(asio::buffer(&byte, 1));
    if (!probe.ok()) {
      // Nothing was sent: the connection is as good as it was.
      pool_->put(std::move(conn));
      co_await failWith(onResponse, std::move(probe.error()));
      co_return;
    }
    if (*probe == 1) {
      framing = RequestFraming{RequestFraming::Kind::Chunked, 0};
      first.assign(1, byte);
    }
  }
  co_await exchange(*pool_, std::move(conn), request, framing, std::move(first), keepOrigin_,
                    onResponse);
}

asio::awaitable<void> exchange(IdlePool& pool, OriginPtr conn, http::Request& request,
                               RequestFraming framing, std::string first, bool keepOrigin,
                               ResponseHandler& onResponse) {
  // The client's close flag ends the origin connection too, unless it is the client's alone.
  Exchange x(pool, std::move(conn), request.close && !keepOrigin);
  // A byte range of a compressed answer is not the range asked for (origins ignore Range then),
  // so a ranged request is sent, and answered, as a HEAD is: without gzip.
  const bool addGzip = !request.header.has("Accept-Encoding") && request.method != "HEAD" &&
                       !request.header.has("Range");
  if (!x.conn().proxyCredentials().empty()) {
    request.header.set("Proxy-Authorization", x.conn().proxyCredentials());
  }
  std::string head = requestHead(request, framing, addGzip, x.conn().absoluteForm(), keepOrigin);
  http::appendChunk(head, first);
  // Without body bytes to stream, the head is the whole request and goes out in one write.
  const bool streams = framing.kind == RequestFraming::Kind::Chunked ||
                       (framing.kind == RequestFraming::Kind::Length && framing.length > 0);
  const std::string method = request.method.empty() ? "GET" : request.method;

  x.setWriter(streams ? Exchange::Writer::Writing : Exchange::Writer::WritingLast);
  auto st = co_await x.conn().write(head);
  // Out of the way while the answer is awaited, which may take long.
  std::string().swap(head);
  if (!st.ok()) {
    x.writeFailed(st.error(), false);
    co_await failWith(onResponse, std::move(st.error()));
    co_return;
  }
  bool headSeen = false;
  if (!streams) {
    x.requestSent();
    co_await receive(x, method, addGzip, onResponse, headSeen);
    co_return;
  }
  co_await (sendBody(x, request.body, framing, headSeen) &&
            receive(x, method, addGzip, onResponse, headSeen));
}

}  // namespace

std::string originAddress(std::string_view scheme, std::string_view host) {
  return net::withDefaultPort(scheme, host);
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

std::string requestHead(const http::Request& request, const RequestFraming& framing, bool addGzip,
                        bool absoluteForm, bool keepOrigin) {
  std::string target;
  if (absoluteForm) {
    target = request.url.scheme;
    target += "://";
    target += request.url.host;
  }
  target += http::requestTarget(request.url);
  std::string h;
  // Room for the whole head at once: no copy of a long head while it grows.
  h.reserve(kHeadRoom + target.size() + request.host.size() + request.url.host.size() +
            request.header.lineBytes());
  h += request.method.empty() ? std::string_view("GET") : std::string_view(request.method);
  h += ' ';
  h += target;
  h += " HTTP/1.1\r\nHost: ";
  http::appendFieldValue(h, request.host.empty() ? request.url.host : request.host);
  h += "\r\n";
  if (!request.header.has("User-Agent")) {
    h += "User-Agent: ";
    h += upstream::kDefaultUserAgent;
    h += "\r\n";
  } else if (!util::trim(request.header.get("User-Agent")).empty()) {
    h += "User-Agent: ";
    http::appendFieldValue(h, request.header.get("User-Agent"));
    h += "\r\n";
  }
  if (request.close && !keepOrigin) h += "Connection: close\r\n";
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
  for (const http::Field& f : request.header.sorted()) {
    if (isFramingOrSpecial(f.name)) continue;
    if (f.name.find_first_of("\r\n") != std::string_view::npos) continue;
    h += f.name;
    h += ": ";
    http::appendFieldValue(h, f.value);
    h += "\r\n";
  }
  if (addGzip) h += "Accept-Encoding: gzip\r\n";
  h += "\r\n";
  return h;
}

std::unique_ptr<Transport> makeHttpTransport(util::EnvReader env, TransportOptions options) {
  // Read when the transport is made: start-up has raised the limit by then.
  const std::size_t bound = options.maxIdle > 0 ? static_cast<std::size_t>(options.maxIdle)
                                                : IdlePool::boundFor(net::openFileLimit());
  return std::make_unique<HttpTransport>(std::move(env), bound,
                                         static_cast<std::size_t>(options.idlePerOrigin),
                                         options.originKeepAlive);
}

}  // namespace forward
