#pragma once

#include <asio/ssl.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/body_reader.hpp"
#include "http/head.hpp"
#include "http/message.hpp"
#include "http/stream_source.hpp"
#include "net/asio.hpp"
#include "net/dial.hpp"
#include "net/sockets.hpp"
#include "net/stream.hpp"
#include "upstream/upstream.hpp"
#include "util/result.hpp"

namespace forward {

/// Standard-logger line for bytes that arrive on an idle connection.
inline constexpr std::string_view kUnsolicitedResponse =
    "Unsolicited response received on idle HTTP channel starting with %q; err=%v";
/// The origin's stream ended before a response began.
inline constexpr std::string_view kEof = http::kEof;
/// A response head that did not end within http::kMaxHeadBytes.
inline const std::string kResponseHeadTooLarge =
    "http: origin response head larger than " + std::to_string(http::kMaxHeadBytes) + " bytes";
/// Most informational answers (1xx but 101) passed over before the response of one request.
inline constexpr int kMaxInterimAnswers = 16;
/// The origin sent more informational answers than kMaxInterimAnswers.
inline constexpr std::string_view kTooManyInterim =
    "http: too many informational responses from origin";

/// Where and how an origin connection is opened.
struct OriginTarget {
  std::string key;
  std::string scheme;  ///< "http" or "https"
  std::string addr;    ///< host:port
  net::DialFunc dial;
  std::shared_ptr<asio::ssl::context> tls;     ///< used for "https" and a TLS upstream
  std::optional<upstream::PlainUpstream> via;  ///< the upstream proxy the connection goes through
};

/// The TLS client settings for origins: the system's roots (SSL_CERT_FILE and SSL_CERT_DIR are
/// honoured) and peer verification; everything else at OpenSSL's defaults.
std::shared_ptr<asio::ssl::context> makeTlsClientContext();

/// The event loop an executor runs on, as an identity to compare.
const void* loopOf(const asio::any_io_executor& ex);

class OriginConn;
/// An origin connection has one owner at a time: the request that uses it, or the idle pool.
using OriginPtr = std::unique_ptr<OriginConn>;

/// An origin connection: one net::Stream (plain TCP; TLS over it; or, through an upstream proxy,
/// TLS to the upstream and the origin's TLS inside that), its read buffer, and the loop it lives
/// on. Every use happens on that loop; moveTo hands the whole of it, TLS session included, to
/// another loop, whose requests then use it there.
class OriginConn final : public http::StreamSource {
 public:
  /// Dials `target.addr` on the calling coroutine's loop and runs the TLS handshake for https.
  /// Through an upstream (`target.via`) it dials the upstream instead (TLS to it for an https
  /// upstream); for https it then asks the upstream for a tunnel to `target.addr` and runs the
  /// origin's TLS session inside it. Errors: the dial function's, unchanged (through an upstream:
  /// kProxyConnectError), "tls: handshake with ADDR failed: REASON", the errors of reading the
  /// upstream's answer, or the reason phrase of its refusal.
  static asio::awaitable<util::Result<OriginPtr>> open(OriginTarget target);

  ~OriginConn() override;

  const std::string& key() const { return *key_; }
  /// The key, shared: made once with the connection, so that whatever names the connection later
  /// (its idle watch) holds it without a copy of its own.
  const std::shared_ptr<const std::string>& sharedKey() const { return key_; }
  /// The loop the connection lives on.
  const void* loop() const { return loopOf(executor()); }
  asio::any_io_executor executor() const;
  /// True when requests go to an upstream proxy in absolute form.
  bool absoluteForm() const { return absoluteForm_; }
  /// The Proxy-Authorization value every request on the connection carries; "" for none.
  const std::string& proxyCredentials() const { return proxyCredentials_; }

  // ---- used by the request that owns it ----
  /// Writes all of `data`. Errors read "write tcp LOCAL->REMOTE: REASON".
  asio::awaitable<util::Status> write(std::string_view data);
  /// Reads the next response head by the rules for origin responses, passing over at most
  /// kMaxInterimAnswers interim answers (every 1xx but 101); the body's bytes stay in the buffer.
  /// Errors: kEof, http::kUnexpectedEof, kResponseHeadTooLarge, kTooManyInterim, the parser's
  /// texts, or the read error.
  asio::awaitable<util::Result<http::ResponseHead>> readResponseHead(std::string_view method);
  /// The plain TCP socket when the stream is not TLS, for moves inside the kernel.
  net::tcp::socket* plainSocket() { return encrypted_ ? nullptr : &stream_->socket(); }
  /// The local "host:port" of the connection; empty when the socket cannot tell.
  std::string localText() const;

  /// Closes the stream so that it leaves nothing behind on the outgoing address (no TIME_WAIT):
  /// only for a connection whose outcome no longer matters to either side. Idempotent.
  void close();

  // ---- used by the pool, on the connection's loop ----
  /// Waits, while idle, for the origin to close the connection or to send something; `fired`
  /// runs on the connection's loop when it does, not when stopWatch ends the wait. The handler
  /// keeps what it needs itself: the connection may have a new owner by the time it runs, and a
  /// watch that is not stopped when the connection is taken fires at the first bytes of the
  /// taken connection's response (its handler must then find the connection gone from the pool).
  template <class Fired>
  void watchIdle(Fired fired) {
    // A wait for readiness rather than a read: it takes nothing from the socket, and a read
    // started while it is pending (the response of the request that takes the connection) waits
    // behind it instead of trying the socket first, when the answer cannot be there yet.
    stream_->socket().async_wait(net::tcp::socket::wait_read,
                                 [fired = std::move(fired)](asio::error_code ec) {
                                   if (ec != asio::error::operation_aborted) fired();
                                 });
  }
  /// Ends the idle watch.
  void stopWatch();
  /// What the socket holds now, without taking or waiting (the first byte into `first`). Nothing,
  /// when the watch fired: it was woken by a report of readiness older than the last read (bytes
  /// that a read or a move inside the kernel took meanwhile), and the connection is as good as
  /// before.
  net::Peeked lookWhileIdle(char& first) { return net::peekNow(stream_->socket(), first); }
  /// Ends a connection whose idle watch fired and whose socket held `seen` (`first`, its byte):
  /// bytes from the origin are logged as unsolicited, the end of its stream is not; then it is
  /// closed.
  static asio::awaitable<void> endIdle(OriginPtr conn, net::Peeked seen, char first);
  /// Moves the connection to `ex`'s loop (see net::Stream::moveTo); on its own loop, with its
  /// watch stopped. Errors carry the system's text; the connection is closed then.
  util::Status moveTo(const asio::any_io_executor& ex);

 protected:
  util::Error readFailure(const asio::error_code& ec) override;

 private:
  // `remote` is the peer's "host:port" when known already; otherwise it is asked of the socket.
  OriginConn(std::unique_ptr<net::Stream> stream, std::string key, std::string addr,
             std::string remote = {});
  // "LOCAL->REMOTE" for error texts.
  std::string endpoints() const;
  static asio::awaitable<util::Result<OriginPtr>> openVia(OriginTarget target);
  asio::awaitable<util::Status> startTls(asio::ssl::context& ctx, std::string ahead);

  std::unique_ptr<net::Stream> stream_;
  bool encrypted_ = false;
  bool absoluteForm_ = false;
  std::string proxyCredentials_;
  std::shared_ptr<const std::string> key_;
  std::string addr_;
  std::string remote_;  // the peer's "host:port", read once the connection is made
};

}  // namespace forward
