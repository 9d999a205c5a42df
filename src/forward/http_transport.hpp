#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "forward/transport.hpp"
#include "http/message.hpp"
#include "upstream/upstream.hpp"

namespace forward {

/// Round-trip error for a URL whose scheme is neither http nor https (followed by a blank and the
/// scheme in double quotes).
inline constexpr std::string_view kUnsupportedScheme = "unsupported protocol scheme";
/// Round-trip error for a URL without a host.
inline constexpr std::string_view kNoHost = "http: no Host in request URL";
/// Round-trip error for a request body that ended before its declared length.
inline constexpr std::string_view kBodyLengthMismatch =
    "http: ContentLength=%d with Body length %d";

/// How the HTTP transport keeps origin connections.
struct TransportOptions {
  /// Most idle connections over all origins; 0: half the descriptors the process may open, as
  /// the limit stands when the transport is made.
  std::uint64_t maxIdle = 0;
  /// Most idle connections per origin.
  std::uint64_t idlePerOrigin = 2;
  /// A client's close flag is not passed on: the origin connection stays for reuse when the
  /// response allows.
  bool originKeepAlive = false;
};

/// The HTTP transport towards origins: keeps up to `idlePerOrigin` idle connections per scheme
/// and origin address for reuse (most recently returned first) and at most `maxIdle` over all of
/// them, closing the least recently returned beyond that; asks for gzip and decodes it, speaks
/// TLS to https origins (the system's roots, server name indication, host name check) and opens
/// new connections through its dial function, by default net::plainDialer(). A round trip runs
/// on the caller's event loop, with a connection of that loop (an idle one of another loop, TLS
/// or not, is moved over first). Nothing is retried and nothing has a time limit. For every
/// request it reads HTTP_PROXY, NO_PROXY (or their lower-case forms) through `env` and sends the
/// request through the upstream proxy they name, if any: http requests in absolute form with
/// Proxy-Authorization from the upstream's user information, over one pooled set of upstream
/// connections; https requests through a CONNECT tunnel per destination.
std::unique_ptr<Transport> makeHttpTransport(util::EnvReader env = util::processEnv(),
                                             TransportOptions options = {});

/// The origin address of a URL: its host, with ":80" or ":443" appended for "http" or "https"
/// when the host carries no port (its last ":" after its last "]").
std::string originAddress(std::string_view scheme, std::string_view host);

/// How a forwarded request's body is framed towards the origin.
struct RequestFraming {
  enum class Kind { None, Length, Chunked };
  Kind kind = Kind::None;
  std::int64_t length = 0;  ///< for Length
};

/// The framing the client's request asks for before the one-byte check of an HTTP/1.1 request of
/// length 0: chunked for a chunked body or an unknown length (an HTTP/1.0 body that runs to the
/// end of the client's stream included); Content-Length for a known length above 0 and for a
/// POST or PUT of length 0; nothing otherwise.
RequestFraming requestFraming(const http::Request& request);

/// The request head as sent to the origin: request line (always HTTP/1.1), Host, User-Agent,
/// "Connection: close" when the request's close flag is set and not `keepOrigin`, the framing
/// field, the remaining
/// fields sorted by name (values with CR and LF turned into blanks and trimmed), and
/// "Accept-Encoding: gzip" when `addGzip`; then the empty line. With `absoluteForm` (towards an
/// upstream proxy) the request target is the URL's scheme, "://", host and the usual target. Fields
/// whose names hold a CR or LF cannot be written as a line and are left out.
std::string requestHead(const http::Request& request, const RequestFraming& framing, bool addGzip,
                        bool absoluteForm = false, bool keepOrigin = false);

}  // namespace forward
