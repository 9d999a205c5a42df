#pragma once

#include <asio/ssl.hpp>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/body_reader.hpp"
#include "http/head.hpp"
#include "http/message.hpp"
#include "http/read_buffer.hpp"
#include "net/asio.hpp"
#include "net/dial.hpp"
#include "net/stream.hpp"
#include "proxy/upstream.hpp"
#include "util/result.hpp"

namespace proxy {

/// Standard-logger line for bytes that arrive on an idle connection.
inline constexpr std::string_view kUnsolicitedResponse =
    "Unsolicited response received on idle HTTP channel starting with %q; err=%v";
/// The origin's stream ended before a response began.
inline constexpr std::string_view kEof = "EOF";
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
  std::shared_ptr<asio::ssl::context> tls;  ///< used for "https" and a TLS upstream
  std::optional<PlainUpstream> via;         ///< the upstream proxy the connection goes through
};

/// The TLS client settings for origins: the system's roots (SSL_CERT_FILE and SSL_CERT_DIR are
/// honoured) and peer verification; everything else at OpenSSL's defaults.
std::shared_ptr<asio::ssl::context> makeTlsClientContext();

/// The event loop an executor runs on, as an identity to compare.
const void* loopOf(const asio::any_io_executor& ex);

class IdlePool;

/// An origin connection: a TCP or TLS stream on one event loop, with its read buffer. It has one
/// owner at a time: the round trip that uses it, or the idle pool, where a watch for the origin's
/// close or stray bytes is its only work. Everything but the pool's bookkeeping happens on its
/// loop.
class OriginConn final : public http::BodySource, public std::enable_shared_from_this<OriginConn> {
 public:
  /// Who has the connection.
  enum class State {
    InUse,   ///< a round trip reads and writes it
    Idle,    ///< in the pool, watched
    Closed,  ///< closed, or handed to another loop
  };

  /// Dials `target.addr` on the calling coroutine's loop and runs the TLS handshake for https.
  /// Through an upstream (`target.via`) it dials the upstream instead (TLS to it for an https
  /// upstream); for https it then asks the upstream for a tunnel to `target.addr` and runs the
  /// origin's TLS session inside it. Errors: the dial function's, unchanged (through an upstream:
  /// kProxyConnectError), "tls: handshake with ADDR failed: REASON", the errors of reading the
  /// upstream's answer, or the reason phrase of its refusal.
  static asio::awaitable<util::Result<std::shared_ptr<OriginConn>>> open(OriginTarget target);
  /// The same plain TCP connection as `from` (which lives on another loop), on `ex`'s loop; null
  /// when the descriptor cannot be duplicated. `from` must then be let go of on its own loop.
  static std::shared_ptr<OriginConn> adopt(const asio::any_io_executor& ex, OriginConn& from);

  ~OriginConn() override;

  const std::string& key() const { return key_; }
  /// The loop the connection lives on.
  const void* loop() const { return loop_; }
  asio::any_io_executor executor() { return plain().get_executor(); }
  /// True for plain TCP: such a connection can move to another loop.
  bool movable() const { return !tls_ && !stream_; }
  /// True when requests go to an upstream proxy in absolute form.
  bool absoluteForm() const { return absoluteForm_; }
  /// The Proxy-Authorization value every request on the connection carries; "" for none.
  const std::string& proxyCredentials() const { return proxyCredentials_; }
  State state() const { return state_.load(std::memory_order_acquire); }

  // ---- used by the round trip that owns it ----
  http::ReadBuffer& buffer() override { return rbuf_; }
  asio::awaitable<util::Status> fill() override;
  asio::awaitable<util::Result<std::size_t>> readInto(asio::mutable_buffer buf) override;
  /// Writes all of `data`. Errors read "write tcp LOCAL->REMOTE: REASON".
  asio::awaitable<util::Status> write(std::string_view data);
  /// Reads the next response head by the rules for origin responses, passing over at most
  /// kMaxInterimAnswers interim answers (every 1xx but 101); the body's bytes stay in the buffer.
  /// Errors: kEof, http::kUnexpectedEof, kResponseHeadTooLarge, kTooManyInterim, the parser's
  /// texts, or the read error.
  asio::awaitable<util::Result<http::ResponseHead>> readResponseHead(std::string_view method);
  /// The plain TCP socket when the stream is not TLS, for moves inside the kernel.
  net::tcp::socket* plainSocket() { return tls_ || stream_ ? nullptr : &plain_; }
  /// The local "host:port" of the connection; empty when the socket cannot tell.
  std::string localText();
  /// The error text of a failed read ("EOF" at the end of the stream).
  util::Error readError(const asio::error_code& ec);

  /// Closes the stream so that it leaves nothing behind on the outgoing address (no TIME_WAIT):
  /// only for a connection whose outcome no longer matters to either side. Idempotent.
  void close();

  // ---- used by the pool ----
  /// Becomes idle in `pool` and watches the stream: the origin closing it takes it out of the pool
  /// silently, bytes from the origin are logged as unsolicited and close it. On its loop.
  void watchIdle(std::weak_ptr<IdlePool> pool);
  /// Takes an idle connection for a round trip (Idle -> InUse); false when it is no longer idle.
  /// Called under the pool's lock.
  bool claim();
  /// Ends the idle watch of a claimed connection on its loop.
  void stopWatch();
  /// Lets go of the descriptor of a connection that moved to another loop (on its own loop): no
  /// shutdown, nothing sent.
  void letGo();

 private:
  /// `remote` is the peer's "host:port" when known already; otherwise it is asked of the socket.
  OriginConn(net::tcp::socket socket, std::string key, std::string addr, std::string remote = {});
  /// "LOCAL->REMOTE" for error texts.
  std::string endpoints();
  static asio::awaitable<util::Result<std::shared_ptr<OriginConn>>> openVia(OriginTarget target);

  asio::awaitable<util::Status> handshake(std::string serverName,
                                          std::shared_ptr<asio::ssl::context> ctx);
  static asio::awaitable<void> endIdle(std::shared_ptr<OriginConn> self);
  net::tcp::socket& plain() {
    return stream_ ? stream_->socket() : tls_ ? tls_->next_layer() : plain_;
  }

  net::tcp::socket plain_;
  std::optional<asio::ssl::stream<net::tcp::socket>> tls_;
  // Through an upstream, where TLS runs over a stream other than a plain socket (to a TLS
  // upstream, or to the origin inside a tunnel).
  std::unique_ptr<net::Stream> stream_;
  bool absoluteForm_ = false;
  std::string proxyCredentials_;
  std::string key_;
  std::string addr_;
  std::string remote_;  // the peer's "host:port", read once the connection is made
  const void* loop_;
  std::atomic<State> state_{State::InUse};
  char peeked_ = 0;  // where the idle watch peeks
  http::ReadBuffer rbuf_;
};

using OriginPtr = std::shared_ptr<OriginConn>;

}  // namespace proxy
