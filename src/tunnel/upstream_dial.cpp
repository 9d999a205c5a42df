/*
 * Builds the functions through which a tunnel reaches its target, either directly or by sending
 * CONNECT to an upstream proxy. The upstream path connects, adds TLS if the upstream's kind asks
 * for it, writes the request and reads the reply head. Status 200 yields a connection; any other
 * becomes an error starting with kProxyRefused, the prefix tunnelFailureOf matches. Each path that
 * returns counts one upstream outcome.
 */
#include "tunnel/upstream_dial.hpp"

#include "http/head.hpp"
#include "metrics/counters.hpp"
#include "net/endpoint.hpp"
#include "upstream/connect_request.hpp"
#include "util/strings.hpp"

namespace tunnel {
namespace {

// How much of a refusal's body a TLS upstream's refusal keeps as text.
constexpr std::size_t kRefusalTextLimit = 500;

// Reads a refusal's body by its framing: all of it for a plain upstream; for TLS the first 500
// bytes, and the rest only where it can be read to a known end. Read failures end it quietly.
asio::awaitable<std::string> refusalText(http::StreamSource& src, const http::ResponseHead& head,
                                         bool tls) {
  http::FramedReader reader(head.bodyKind, head.contentLength);
  std::string text;
  char buf[4096];
  const bool drain = head.bodyKind == http::BodyKind::Chunked ||
                     (head.bodyKind == http::BodyKind::Length && !head.close);
  for (;;) {
    std::size_t want = sizeof buf;
    if (tls) {
      if (text.size() >= kRefusalTextLimit) break;
      // With 300 bytes held, the next read asks for at most 200, so the kept text stays within
      // 500.
      want = std::min(want, kRefusalTextLimit - text.size());
    }
    auto got = co_await reader.read(src, asio::buffer(buf, want));
    if (!got.ok() || *got == 0) co_return text;
    text.append(buf, *got);
  }
  // Reached only for TLS once the limit is met: the plain loop leaves through its co_return.
  if (drain) {
    for (;;) {
      auto got = co_await reader.read(src, asio::buffer(buf, sizeof buf));
      if (!got.ok() || *got == 0) break;
    }
  }
  co_return text;
}

// The coroutine reads its members through `this`, so the object must outlive the awaitable;
// handleConnect holds it as a parameter.
struct DirectDial {
  net::DialFunc dial;
  asio::awaitable<util::Result<TunnelConn>> operator()(std::string network,
                                                       std::string addr) const {
    auto s = co_await dial(std::move(network), std::move(addr));
    if (!s.ok()) co_return s.error();
    TunnelConn c;
    c.socket.emplace(std::move(s.value()));
    co_return std::move(c);
  }
};

struct UpstreamDial {
  upstream::TunnelUpstream up;
  net::DialFunc dial;
  std::shared_ptr<asio::ssl::context> tls;

  asio::awaitable<util::Result<TunnelConn>> operator()(std::string network,
                                                       std::string addr) const {
    using metrics::UpstreamOutcome;
    // Connects to the upstream itself; `addr` travels only inside the CONNECT request.
    auto s = co_await dial(std::move(network), up.address);
    if (!s.ok()) {
      metrics::count(metrics::slot::upstream(UpstreamOutcome::Failed));
      co_return s.error();
    }
    std::unique_ptr<net::Stream> stream = std::make_unique<net::TcpStream>(std::move(s.value()));
    if (up.kind == upstream::UpstreamKind::Tls) {
      auto t = co_await net::TlsStream::connect(std::move(stream), "", *tls,
                                                net::hostOf(up.address), up.address);
      if (!t.ok()) {
        metrics::count(metrics::slot::upstream(UpstreamOutcome::Failed));
        co_return t.error();  // the stream beneath is closed with it
      }
      stream = std::move(t.value());
    }
    const std::string request = upstream::connectRequest(addr, "");
    // A failed write shows as a failed read of the reply.
    co_await stream->writeAll(asio::buffer(request));
    http::StreamSource src(*stream);
    auto head = co_await src.readHead("GET", upstream::upstreamHeadRules());
    if (!head.ok()) {
      metrics::count(metrics::slot::upstream(UpstreamOutcome::Failed));
      co_return head.error();
    }
    if (head->status != 200) {
      metrics::count(metrics::slot::upstream(UpstreamOutcome::Refused));
      std::string text =
          co_await refusalText(src, head.value(), up.kind == upstream::UpstreamKind::Tls);
      co_await stream->shutdownSend();
      co_return util::Error{std::string(kProxyRefused) + text};
    }
    metrics::count(metrics::slot::upstream(UpstreamOutcome::Connected));
    TunnelConn c;
    // `src` may have read past the head. Those bytes open the target's stream, so they are copied
    // out before `src` goes, and handleConnect sends them behind its own 200 line.
    c.ahead.assign(src.buffer().view());
    if (up.kind == upstream::UpstreamKind::Tls) {
      c.stream = std::move(stream);
    } else {
      // Handing over the bare socket lets handleConnect choose relayTunnel; a TLS connection must
      // stay a stream, since its bytes need decrypting.
      c.socket.emplace(std::move(stream->socket()));
    }
    co_return std::move(c);
  }
};

}  // namespace

TunnelDialFunc directTunnelDial(net::DialFunc dial) { return DirectDial{std::move(dial)}; }

// `tls` is dereferenced only for the Tls kind, so a plain upstream may leave it null.
TunnelDialFunc upstreamTunnelDial(upstream::TunnelUpstream up, net::DialFunc dial,
                                  std::shared_ptr<asio::ssl::context> tls) {
  return UpstreamDial{std::move(up), std::move(dial), std::move(tls)};
}

}  // namespace tunnel
