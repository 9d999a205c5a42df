#pragma once

#include <asio/experimental/channel.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/ssl.hpp>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/chunked.hpp"
#include "net/asio.hpp"
#include "net/dial.hpp"
#include "proxy/idle_pool.hpp"
#include "proxy/transport.hpp"
#include "util/result.hpp"

namespace proxy {

/// Standard-logger line for bytes that arrive on an idle connection.
inline constexpr std::string_view kUnsolicitedResponse =
    "Unsolicited response received on idle HTTP channel starting with %q; err=%v";
/// The connection went away while a response was awaited and the reader gave no reason in time.
inline constexpr std::string_view kClosedBeforeResponse =
    "http: origin connection closed before the response was received";
/// The origin's stream ended before a response began.
inline constexpr std::string_view kEof = "EOF";
/// A response head that did not end within http::kMaxHeadBytes.
inline constexpr std::string_view kResponseHeadTooLarge =
    "http: origin response head larger than 1052672 bytes";
/// A body whose bytes stopped reaching the client part-way; the rest of it is not read.
inline constexpr std::string_view kBodyAbandoned = "http: response body abandoned after a failed client write";
/// A chunked response body that breaks the chunk syntax.
inline constexpr std::string_view kMalformedChunked = "malformed chunked encoding";

/// One round trip's meeting point. The request writer and the round trip run on the client's
/// strand; the connection's reader sends from the connection's strand.
struct Exchange {
  /// What happened on the connection for this round trip.
  struct Event {
    enum class Kind { None, Response, WriteEnded, Closed };
    Kind kind = Kind::None;
    std::optional<util::Error> error;  ///< a failed response or write
    Response response;
  };

  explicit Exchange(const asio::any_io_executor& ex) : events(ex, 4), stop(ex, 1) {}

  asio::experimental::concurrent_channel<void(asio::error_code, Event)> events;
  /// Tells the writer to give up waiting for request body bytes.
  asio::experimental::channel<void(asio::error_code, bool)> stop;
  /// True from the writer's start until its WriteEnded event was taken.
  bool writerRunning = false;
};

/// What the reader must know of the request whose response comes next.
struct Expectation {
  std::string method;
  bool addedGzip = false;     ///< the transport asked for gzip: decode a gzip answer
  bool requestClose = false;  ///< the request asked to be the last on the connection
  std::shared_ptr<Exchange> exchange;
};

/// Where and how an origin connection is opened.
struct OriginTarget {
  std::string key;
  std::string scheme;  ///< "http" or "https"
  std::string addr;    ///< host:port
  net::DialFunc dial;
  std::shared_ptr<asio::ssl::context> tls;  ///< used for "https"
  std::weak_ptr<IdlePool> pool;             ///< where a reusable connection goes back to
};

/// The TLS client settings for origins: the system's roots (SSL_CERT_FILE and SSL_CERT_DIR are
/// honoured) and peer verification; everything else at OpenSSL's defaults.
std::shared_ptr<asio::ssl::context> makeTlsClientContext();

class OriginConn;

/// Stops the request writer of `exch` if it still runs (its connection is closed when the request
/// is not fully written, and a pending read of the request body is cancelled) and waits until it
/// has ended. Runs on the client's strand; afterwards the request body is no longer touched.
asio::awaitable<void> endWriter(std::shared_ptr<Exchange> exch, std::shared_ptr<OriginConn> conn);

/// An origin connection: a TCP or TLS stream with a reader that runs for the connection's whole
/// life on its strand (reading responses, and watching the connection while it is idle) and
/// request writes that may run at the same time. Public operations may be called from any strand.
class OriginConn final : public PooledConn, public std::enable_shared_from_this<OriginConn> {
 public:
  /// Dials `target.addr` on the calling coroutine's executor (a strand of its own, which becomes
  /// the connection's), runs the TLS handshake for https and starts the reader. Errors: the dial
  /// function's, unchanged, or "tls: handshake with ADDR failed: REASON".
  static asio::awaitable<util::Result<std::shared_ptr<OriginConn>>> open(OriginTarget target);

  ~OriginConn() override;

  const std::string& key() const override { return key_; }
  bool broken() const override { return broken_.load(std::memory_order_acquire); }
  /// Closes the stream on the connection's strand; a response still awaited then ends in
  /// kClosedBeforeResponse unless the reader reports a cause first.
  void close() override;

  /// Announces the response to a new request and writes the request's first bytes (`last` when
  /// they are all of it); the response is delivered as an event of `e.exchange`. Fails with
  /// kClosedBeforeResponse when the connection already broke, or as write() does.
  asio::awaitable<util::Status> begin(Expectation e, std::string bytes, bool last);
  /// Writes request bytes for `exch`; `last` marks the end of its request. Errors read
  /// "write tcp LOCAL->REMOTE: REASON" and leave the connection broken.
  asio::awaitable<util::Status> write(std::shared_ptr<Exchange> exch, std::string bytes, bool last);
  /// Marks the connection unusable for further requests (the request could not be completed).
  void markBroken() { broken_.store(true, std::memory_order_release); }
  /// Closes the connection when `exch`'s request is still not fully written on it.
  void abortWrite(std::shared_ptr<Exchange> exch);

  /// The connection's strand.
  const asio::any_io_executor& strand() const { return strand_; }

 private:
  class RawBody;
  class ClientBody;

  OriginConn(net::tcp::socket socket, OriginTarget target);

  // The strand-side halves of the public operations.
  static asio::awaitable<util::Status> beginOn(std::shared_ptr<OriginConn> self, Expectation e,
                                               std::string bytes, bool last);
  static asio::awaitable<util::Status> writeOn(std::shared_ptr<OriginConn> self,
                                               std::shared_ptr<Exchange> exch, std::string bytes,
                                               bool last);

  asio::awaitable<util::Status> handshake(std::string serverName);
  asio::awaitable<void> readLoop(std::shared_ptr<OriginConn> self);
  asio::awaitable<util::Result<Response>> readResponse();
  asio::awaitable<util::Result<std::size_t>> readHead();
  asio::awaitable<std::tuple<asio::error_code, std::size_t>> readSome(asio::mutable_buffer buf);
  // One read into the read buffer; an error at the end of the stream carries asio's eof.
  asio::awaitable<util::Status> fill();
  util::Error readError(const asio::error_code& ec) const;
  void deliver(util::Result<Response> r);
  void deliverTo(const std::shared_ptr<Exchange>& exchange, util::Result<Response> r);
  void closeHere();
  // The current response body ended (read to its end when `complete`): decides about reuse at
  // once if the response was delivered, else when it is.
  void bodyEnded(bool complete);
  // The reuse decision after a response: back to the pool, or closed.
  void settle(bool complete);
  void startReader();

  // The read buffer: unread bytes between begin_ and end_.
  struct ReadBuffer {
    std::vector<char> data;
    std::size_t begin = 0, end = 0;
    std::string_view view() const { return {data.data() + begin, end - begin}; }
    bool empty() const { return begin == end; }
    void consume(std::size_t n);
    asio::mutable_buffer prepare(std::size_t want);
    void commit(std::size_t n) { end += n; }
    void shrinkTo(std::size_t cap);
  };

  asio::any_io_executor strand_;
  net::tcp::socket plain_;
  std::optional<asio::ssl::stream<net::tcp::socket>> tls_;
  std::string key_;
  std::string scheme_;
  std::string addr_;
  std::string endpoints_;  // "LOCAL->REMOTE" for error texts
  std::shared_ptr<asio::ssl::context> tlsContext_;
  std::weak_ptr<IdlePool> pool_;
  std::atomic<bool> broken_{false};

  // Touched on the strand only.
  ReadBuffer rbuf_;
  bool closed_ = false;
  bool expecting_ = false;  // a response is announced and not yet delivered
  bool requestWritten_ = false;
  bool lastWriteInFlight_ = false;  // the request's last bytes are being written
  bool settleAfterWrite_ = false;   // a reusable end waits for that write to report back
  bool keepAfter_ = false;      // the delivered response and its request allow reuse
  bool awaitingBody_ = false;   // a delivered response's body is still being read
  bool endedEarly_ = false;     // the body ended before its response was delivered
  bool earlyComplete_ = false;  // ... and was read to its end
  Expectation expect_;
  std::shared_ptr<Exchange> current_;  // the exchange whose request goes out on the connection
  // Wakes the reader once a delivered response's body has ended (or the connection closed).
  asio::experimental::channel<void(asio::error_code, bool)> bodyDone_;
};

}  // namespace proxy
