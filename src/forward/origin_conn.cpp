#include "forward/origin_conn.hpp"

#include <utility>

#include "log/writer.hpp"
#include "metrics/counters.hpp"
#include "net/connect.hpp"
#include "net/endpoint.hpp"
#include "net/sockets.hpp"
#include "net/trust.hpp"
#include "upstream/connect_request.hpp"
#include "util/error_text.hpp"
#include "util/strings.hpp"

namespace forward {
namespace {

// Bytes taken from the origin per read, and the size the read buffer returns to after a large
// head.
constexpr std::size_t kReadBytes = 4096;

void logUnsolicited(char first) {
  logging::writeLine(
      util::fill(kUnsolicitedResponse, {util::quote(std::string_view(&first, 1)), "<nil>"}));
}

}  // namespace

std::shared_ptr<asio::ssl::context> makeTlsClientContext() {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  // At least 112 bits of security (RSA and DH keys of 2048 bits or more, no SHA-1 signatures),
  // whatever default the TLS library was built with: builds of it differ in that default.
  SSL_CTX_set_security_level(ctx->native_handle(), 2);
  asio::error_code ec;
  net::useSystemTrust(*ctx, ec);
  ctx->set_verify_mode(asio::ssl::verify_peer, ec);
  return ctx;
}

const void* loopOf(const asio::any_io_executor& ex) {
  return &asio::query(ex, asio::execution::context);
}

OriginConn::OriginConn(std::unique_ptr<net::Stream> stream, std::string key, std::string addr,
                       std::string remote)
    : http::StreamSource(*stream, kReadBytes),
      stream_(std::move(stream)),
      key_(std::make_shared<const std::string>(std::move(key))),
      addr_(std::move(addr)),
      remote_(std::move(remote)) {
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
  auto peer = stream_->socket().remote_endpoint(ec);
  remote_ = ec ? addr_ : net::endpointText(peer);
}

OriginConn::~OriginConn() = default;

asio::any_io_executor OriginConn::executor() const { return stream_->socket().get_executor(); }

std::string OriginConn::endpoints() const {
  // The local end stays readable after a reset, so it is read only when a text needs it.
  asio::error_code ec;
  auto local = stream_->socket().local_endpoint(ec);
  return net::connectionText(ec ? std::string("?") : net::endpointText(local), remote_);
}

asio::awaitable<util::Status> OriginConn::startTls(asio::ssl::context& ctx, std::string ahead) {
  auto t = co_await net::TlsStream::connect(std::move(stream_), std::move(ahead), ctx,
                                            net::hostOf(addr_), addr_);
  if (!t.ok()) co_return t.error();  // the stream beneath is closed with it
  stream_ = std::move(t.value());
  readFrom(*stream_);
  encrypted_ = true;
  co_return util::okStatus();
}

// GCC 12 reports the frame's destruction of the result it returns (an owning pointer) as a
// delete of the coroutine frame itself, at an offset into it: a false report on coroutine frames.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
asio::awaitable<util::Result<OriginPtr>> OriginConn::open(OriginTarget target) {
  if (target.via) co_return co_await openVia(std::move(target));
  auto dialed = co_await target.dial("tcp", target.addr);
  if (!dialed.ok()) co_return dialed.error();
  OriginPtr conn(new OriginConn(std::make_unique<net::TcpStream>(std::move(dialed.value())),
                                std::move(target.key), target.addr));
  if (target.scheme == "https") {
    // A failed handshake ends the connection with a reset, like any other given up on; one
    // that succeeds closes normally again.
    asio::error_code ignored;
    conn->stream_->socket().set_option(asio::socket_base::linger(true, 0), ignored);
    auto st = co_await conn->startTls(*target.tls, "");
    if (!st.ok()) co_return st.error();
    conn->stream_->socket().set_option(asio::socket_base::linger(false, 0), ignored);
  }
  co_return std::move(conn);
}
#pragma GCC diagnostic pop

asio::awaitable<util::Result<OriginPtr>> OriginConn::openVia(OriginTarget target) {
  const upstream::PlainUpstream& via = *target.via;
  auto dialed = co_await target.dial("tcp", via.address);
  if (!dialed.ok()) {
    metrics::count(metrics::slot::upstream(metrics::UpstreamOutcome::Failed));
    co_return util::Error{
        util::fill(upstream::kProxyConnectError, {via.printed, dialed.error().message}),
        dialed.error().code};
  }
  const bool toOrigin = target.scheme == "https";
  // The socket's peer is the upstream, whatever the connection is named after.
  asio::error_code peerError;
  const auto peer = dialed.value().remote_endpoint(peerError);
  const std::string& named = toOrigin ? target.addr : via.address;
  OriginPtr conn(new OriginConn(std::make_unique<net::TcpStream>(std::move(dialed.value())),
                                std::move(target.key), via.address,
                                peerError ? named : net::endpointText(peer)));
  if (via.tls) {
    // TLS to the upstream, named and checked by the upstream's host.
    auto st = co_await conn->startTls(*target.tls, "");
    if (!st.ok()) {
      metrics::count(metrics::slot::upstream(metrics::UpstreamOutcome::Failed));
      co_return st.error();
    }
  }
  if (!toOrigin) {
    metrics::count(metrics::slot::upstream(metrics::UpstreamOutcome::Connected));
    // Plain requests go to the upstream in absolute form.
    conn->absoluteForm_ = true;
    conn->proxyCredentials_ = via.credentials;
    co_return std::move(conn);
  }
  // An https origin: a tunnel through the upstream, then the origin's TLS session inside it.
  const std::string request = upstream::connectRequest(target.addr, via.credentials);
  // A failed write shows as a failed read of the answer.
  co_await conn->stream_->writeAll(asio::buffer(request));
  auto head = co_await conn->readHead("GET", upstream::upstreamHeadRules());
  if (!head.ok()) {
    metrics::count(metrics::slot::upstream(metrics::UpstreamOutcome::Failed));
    co_return head.error();
  }
  if (head->status != 200) {
    metrics::count(metrics::slot::upstream(metrics::UpstreamOutcome::Refused));
    const auto blank = head->statusText.find(' ');
    co_return util::Error{blank == std::string::npos ? std::string()
                                                     : head->statusText.substr(blank + 1)};
  }
  // Bytes behind the answer are the start of the origin's TLS stream.
  std::string ahead(conn->buffer().view());
  conn->buffer().consume(ahead.size());
  conn->addr_ = target.addr;
  metrics::count(metrics::slot::upstream(metrics::UpstreamOutcome::Connected));
  auto st = co_await conn->startTls(*target.tls, std::move(ahead));
  if (!st.ok()) co_return st.error();
  co_return std::move(conn);
}

util::Error OriginConn::readFailure(const asio::error_code& ec) {
  return util::Error{net::tcpErrorText("read", endpoints(), util::errorText(ec)), ec};
}

std::string OriginConn::localText() const {
  asio::error_code ec;
  auto ep = stream_->socket().local_endpoint(ec);
  return ec ? std::string() : net::endpointText(ep);
}

asio::awaitable<util::Status> OriginConn::write(std::string_view data) {
  auto ec = co_await stream_->writeAll(asio::buffer(data));
  if (ec) co_return util::Error{net::tcpErrorText("write", endpoints(), util::errorText(ec)), ec};
  co_return util::okStatus();
}

asio::awaitable<util::Result<http::ResponseHead>> OriginConn::readResponseHead(
    std::string_view method) {
  return readHead(method,
                  http::HeadRules{kResponseHeadTooLarge, kMaxInterimAnswers, kTooManyInterim});
}

void OriginConn::close() {
  if (!stream_) return;
  net::tcp::socket& s = stream_->socket();
  if (!s.is_open()) return;
  // The connection's last exchange is over, or it failed: a reset instead of the usual ending
  // keeps the outgoing address from holding the connection's port in TIME_WAIT.
  asio::error_code ignored;
  s.set_option(asio::socket_base::linger(true, 0), ignored);
  s.close(ignored);
}

void OriginConn::stopWatch() {
  asio::error_code ignored;
  stream_->socket().cancel(ignored);
}

util::Status OriginConn::moveTo(const asio::any_io_executor& ex) {
  auto ec = stream_->moveTo(ex);
  if (ec) return util::Error{net::tcpErrorText("move", endpoints(), util::errorText(ec)), ec};
  return util::okStatus();
}

asio::awaitable<void> OriginConn::endIdle(OriginPtr conn, net::Peeked seen, char first) {
  // What arrived decides the log line: bytes are unsolicited, the end of the stream is not. Over
  // TLS the socket's bytes are records: the first byte they carry is read.
  std::size_t n = seen == net::Peeked::Byte ? 1 : 0;
  if (conn->encrypted_) {
    std::tie(std::ignore, n) = co_await conn->stream_->readSome(asio::buffer(&first, 1));
  }
  if (n > 0) logUnsolicited(first);
  conn->close();
}

}  // namespace forward
