#include "proxy/origin_conn.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>

#include "log/writer.hpp"
#include "net/connect.hpp"
#include "net/listener.hpp"
#include "net/sockets.hpp"
#include "net/trust.hpp"
#include "proxy/idle_pool.hpp"
#include "proxy/upstream_dial.hpp"
#include "util/strings.hpp"

namespace proxy {
namespace {

// Bytes taken from the origin per read, and the size the read buffer returns to after a large
// head.
constexpr std::size_t kReadBytes = 4096;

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

void logUnsolicited(char first) {
  logging::writeLine(
      util::fill(kUnsolicitedResponse, {util::quote(std::string_view(&first, 1)), "<nil>"}));
}

}  // namespace

std::shared_ptr<asio::ssl::context> makeTlsClientContext() {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  asio::error_code ec;
  net::useSystemTrust(*ctx, ec);
  ctx->set_verify_mode(asio::ssl::verify_peer, ec);
  return ctx;
}

const void* loopOf(const asio::any_io_executor& ex) {
  return &asio::query(ex, asio::execution::context);
}

OriginConn::OriginConn(net::tcp::socket socket, std::string key, std::string addr,
                       std::string remote)
    : plain_(std::move(socket)),
      key_(std::move(key)),
      addr_(std::move(addr)),
      remote_(std::move(remote)),
      loop_(loopOf(plain_.get_executor())),
      rbuf_(kReadBytes) {
  if (!remote_.empty()) return;
  // A numeric address names the peer already; a name does not, and after a reset the peer can no
  // longer be asked, so it is asked now.
  std::string_view host, port;
  asio::error_code ec;
  if (net::splitHostPort(addr_, host, port)) {
    const auto ip = asio::ip::make_address(std::string(host), ec);
    if (!ec && ip.to_string() == host) {
      remote_ = addr_;
      return;
    }
  }
  auto peer = plain_.remote_endpoint(ec);
  remote_ = ec ? addr_ : net::endpointText(peer);
}

std::string OriginConn::endpoints() {
  // The local end stays readable after a reset, so it is read only when a text needs it.
  asio::error_code ec;
  auto local = plain().local_endpoint(ec);
  return (ec ? std::string("?") : net::endpointText(local)) + "->" + remote_;
}

OriginConn::~OriginConn() = default;

asio::awaitable<util::Result<OriginPtr>> OriginConn::open(OriginTarget target) {
  if (target.via) co_return co_await openVia(std::move(target));
  auto dialed = co_await target.dial("tcp", target.addr);
  if (!dialed.ok()) co_return dialed.error();
  OriginPtr conn(new OriginConn(std::move(dialed.value()), std::move(target.key), target.addr));
  if (target.scheme == "https") {
    auto st = co_await conn->handshake(serverNameOf(conn->addr_), std::move(target.tls));
    if (!st.ok()) {
      conn->close();
      co_return st.error();
    }
  }
  co_return conn;
}

asio::awaitable<util::Result<OriginPtr>> OriginConn::openVia(OriginTarget target) {
  const PlainUpstream& via = *target.via;
  auto dialed = co_await target.dial("tcp", via.address);
  if (!dialed.ok()) {
    co_return util::Error{util::fill(kProxyConnectError, {via.printed, dialed.error().message}),
                          dialed.error().code};
  }
  const bool toOrigin = target.scheme == "https";
  const std::string& named = toOrigin ? target.addr : via.address;
  // The socket's peer is the upstream, whatever the connection is named after.
  asio::error_code peerError;
  const auto peer = dialed.value().remote_endpoint(peerError);
  OriginPtr conn(new OriginConn(std::move(dialed.value()), std::move(target.key), named,
                                peerError ? named : net::endpointText(peer)));
  if (!via.tls && !toOrigin) {
    // Plain HTTP to the upstream: an ordinary plain connection that writes absolute URLs.
    conn->absoluteForm_ = true;
    conn->proxyCredentials_ = via.credentials;
    co_return conn;
  }
  std::unique_ptr<net::Stream> stream = std::make_unique<net::TcpStream>(std::move(conn->plain_));
  if (via.tls) {
    auto t = co_await net::TlsStream::connect(std::move(stream), "", *target.tls,
                                              serverNameOf(via.address), via.address);
    if (!t.ok()) co_return t.error();
    stream = std::move(t.value());
  }
  if (!toOrigin) {
    conn->stream_ = std::move(stream);
    conn->absoluteForm_ = true;
    conn->proxyCredentials_ = via.credentials;
    co_return conn;
  }
  // An https origin: a tunnel through the upstream, then the origin's TLS session inside it.
  const std::string request = connectRequest(target.addr, via.credentials);
  // A failed write shows as a failed read of the answer.
  co_await stream->writeAll(asio::buffer(request));
  std::string ahead;
  {
    StreamSource src(*stream);
    auto head = co_await src.readHead("GET");
    if (!head.ok()) co_return head.error();
    if (head->status != 200) {
      const auto blank = head->statusText.find(' ');
      co_return util::Error{blank == std::string::npos ? std::string()
                                                       : head->statusText.substr(blank + 1)};
    }
    // Bytes behind the answer are the start of the origin's TLS stream.
    ahead.assign(src.buffer().view());
  }
  auto t = co_await net::TlsStream::connect(std::move(stream), std::move(ahead), *target.tls,
                                            serverNameOf(target.addr), target.addr);
  if (!t.ok()) co_return t.error();
  conn->stream_ = std::move(t.value());
  co_return conn;
}

OriginPtr OriginConn::adopt(const asio::any_io_executor& ex, OriginConn& from) {
  auto fd = net::duplicateSocket(from.plain_.native_handle());
  if (!fd.ok()) return nullptr;
  asio::error_code ec;
  net::tcp::socket socket(ex);
  socket.assign(net::tcp::v4(), fd.value(), ec);
  if (ec) {
    net::closeSocket(fd.value());
    return nullptr;
  }
  OriginPtr conn(new OriginConn(std::move(socket), from.key_, from.addr_, from.remote_));
  conn->absoluteForm_ = from.absoluteForm_;
  conn->proxyCredentials_ = from.proxyCredentials_;
  return conn;
}

asio::awaitable<util::Status> OriginConn::handshake(std::string serverName,
                                                    std::shared_ptr<asio::ssl::context> ctx) {
  tls_.emplace(std::move(plain_), *ctx);
  SSL* ssl = tls_->native_handle();
  net::expectPeer(ssl, serverName);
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

asio::awaitable<util::Status> OriginConn::fill() {
  auto room = rbuf_.prepare(kReadBytes);
  asio::error_code ec;
  std::size_t n = 0;
  if (stream_) {
    std::tie(ec, n) = co_await stream_->readSome(room);
  } else if (tls_) {
    std::tie(ec, n) = co_await tls_->async_read_some(room, net::use_nothrow);
  } else {
    std::tie(ec, n) = co_await plain_.async_read_some(room, net::use_nothrow);
  }
  rbuf_.commit(n);
  if (n == 0 && ec) co_return readError(ec);
  co_return util::okStatus();
}

asio::awaitable<util::Result<std::size_t>> OriginConn::readInto(asio::mutable_buffer buf) {
  asio::error_code ec;
  std::size_t n = 0;
  if (stream_) {
    std::tie(ec, n) = co_await stream_->readSome(buf);
  } else if (tls_) {
    std::tie(ec, n) = co_await tls_->async_read_some(buf, net::use_nothrow);
  } else {
    std::tie(ec, n) = co_await plain_.async_read_some(buf, net::use_nothrow);
  }
  if (n > 0) co_return n;
  co_return readError(ec ? ec : asio::error::eof);
}

std::string OriginConn::localText() {
  asio::error_code ec;
  auto ep = plain().local_endpoint(ec);
  return ec ? std::string() : net::endpointText(ep);
}

util::Error OriginConn::readError(const asio::error_code& ec) {
  if (isEof(ec)) return util::Error{std::string(kEof), asio::error::eof};
  return util::Error{"read tcp " + endpoints() + ": " + ec.message(), ec};
}

asio::awaitable<util::Status> OriginConn::write(std::string_view data) {
  asio::error_code ec;
  if (stream_) {
    ec = co_await stream_->writeAll(asio::buffer(data));
  } else if (tls_) {
    std::tie(ec, std::ignore) =
        co_await asio::async_write(*tls_, asio::buffer(data), net::use_nothrow);
  } else {
    std::tie(ec, std::ignore) =
        co_await asio::async_write(plain_, asio::buffer(data), net::use_nothrow);
  }
  if (ec) co_return util::Error{"write tcp " + endpoints() + ": " + ec.message(), ec};
  co_return util::okStatus();
}

asio::awaitable<util::Result<http::ResponseHead>> OriginConn::readResponseHead(
    std::string_view method) {
  for (int interim = 0;; ++interim) {
    std::size_t scanned = 0;
    std::size_t end = 0;
    for (;;) {
      auto view = rbuf_.view();
      end = http::findHeadEnd(view, scanned);
      if (end > http::kMaxHeadBytes || (end == 0 && view.size() >= http::kMaxHeadBytes)) {
        co_return util::Error{kResponseHeadTooLarge};
      }
      if (end > 0) break;
      const bool started = !view.empty();
      auto st = co_await fill();
      if (!st.ok()) {
        if (st.error().code == asio::error::eof) {
          co_return util::Error{std::string(started ? http::kUnexpectedEof : kEof),
                                asio::error::eof};
        }
        co_return st.error();
      }
    }
    auto parsed = http::parseResponseHead(rbuf_.view().substr(0, end), method);
    rbuf_.consume(end);
    rbuf_.shrink();
    if (!parsed.ok()) co_return parsed.error();
    // Interim answers are passed over; the answer behind them is the response. An origin that
    // sends nothing else would hold the request, and a core, for as long as it keeps on.
    if (http::isInterimStatus(parsed->status)) {
      if (interim == kMaxInterimAnswers) co_return util::Error{std::string(kTooManyInterim)};
      continue;
    }
    co_return std::move(parsed.value());
  }
}

void OriginConn::close() {
  state_.store(State::Closed, std::memory_order_release);
  net::tcp::socket& s = plain();
  if (!s.is_open()) return;
  // The connection's last exchange is over, or it failed: a reset instead of the usual ending
  // keeps the outgoing address from holding the connection's port in TIME_WAIT.
  asio::error_code ignored;
  s.set_option(asio::socket_base::linger(true, 0), ignored);
  s.close(ignored);
}

void OriginConn::letGo() {
  state_.store(State::Closed, std::memory_order_release);
  // Released, not closed: the loop must stop watching the descriptor explicitly, since the
  // duplicate keeps the connection (and with it any registration for events) alive.
  asio::error_code ec;
  const auto fd = plain().release(ec);
  if (!ec) net::closeSocket(fd);
}

bool OriginConn::claim() {
  State idle = State::Idle;
  return state_.compare_exchange_strong(idle, State::InUse, std::memory_order_acq_rel);
}

void OriginConn::stopWatch() {
  asio::error_code ignored;
  plain().cancel(ignored);
}

void OriginConn::watchIdle(std::weak_ptr<IdlePool> pool) {
  state_.store(State::Idle, std::memory_order_release);
  // A peek rather than a wait for readiness: it leaves what arrives in the socket and waits
  // without re-arming the loop's registration of it.
  plain().async_receive(asio::buffer(&peeked_, 1), net::tcp::socket::message_peek,
                        [self = shared_from_this(), pool](asio::error_code ec, std::size_t) {
                          if (ec == asio::error::operation_aborted)
                            return;  // taken for a request, or closed
                          // The origin closed the connection or sent something: it is no longer
                          // usable, unless a round trip has claimed it in the meantime.
                          auto p = pool.lock();
                          if (!(p ? p->remove(*self) : self->claim())) return;
                          asio::co_spawn(self->executor(), endIdle(self),
                                         net::logEscaped("idle origin connection"));
                        });
}

asio::awaitable<void> OriginConn::endIdle(std::shared_ptr<OriginConn> self) {
  // What arrived decides the log line: bytes are unsolicited, the end of the stream is not.
  char first = 0;
  std::size_t n = 0;
  if (self->stream_) {
    std::tie(std::ignore, n) = co_await self->stream_->readSome(asio::buffer(&first, 1));
  } else if (self->tls_) {
    std::tie(std::ignore, n) =
        co_await self->tls_->async_read_some(asio::buffer(&first, 1), net::use_nothrow);
  } else {
    n = net::peekByteNow(self->plain_, first);
  }
  if (n > 0) logUnsolicited(first);
  self->close();
}

}  // namespace proxy
