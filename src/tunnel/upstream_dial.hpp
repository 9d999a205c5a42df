#pragma once

#include <asio/ssl.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/body_reader.hpp"
#include "http/message.hpp"
#include "http/read_buffer.hpp"
#include "http/stream_source.hpp"
#include "net/dial.hpp"
#include "net/stream.hpp"
#include "upstream/upstream.hpp"
#include "util/result.hpp"

namespace tunnel {

/// The error of an upstream that refused a tunnel; the refusal's body text follows directly.
inline constexpr std::string_view kProxyRefused = "proxy refused connection";

/// A tunnel's target connection: a plain TCP socket (splice can serve it) or a stream (TLS to an
/// upstream), and the bytes that came behind the upstream's 200 head, which go to the client
/// first.
struct TunnelConn {
  std::optional<net::tcp::socket> socket;
  std::unique_ptr<net::Stream> stream;
  std::string ahead;
};

/// Opens a tunnel's target connection for a network name and a host:port text.
using TunnelDialFunc =
    std::function<asio::awaitable<util::Result<TunnelConn>>(std::string network, std::string addr)>;

/// The dial function as it is at each call (start-up installs it after the engine exists).
using DialSource = std::function<net::DialFunc()>;

/// Tunnels straight to their targets through the dial function of the moment.
TunnelDialFunc directTunnelDial(DialSource dial);

/// Tunnels through `up` (kind Plain or Tls): connects to the upstream through the dial function
/// of the moment, for Tls runs a verified TLS session named by the upstream's host, sends
/// "CONNECT target HTTP/1.1" with Host and User-Agent in one write and reads the reply head.
/// Succeeds on exactly 200. Errors: the dial's, TLS and head-reading errors, or kProxyRefused
/// followed by the refusal's body (for Tls at most its first 500 bytes). Nothing stays open on
/// failure.
TunnelDialFunc upstreamTunnelDial(upstream::TunnelUpstream up, DialSource dial,
                                  std::shared_ptr<asio::ssl::context> tls);

}  // namespace tunnel
