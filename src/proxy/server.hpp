#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/body.hpp"
#include "http/chunked.hpp"
#include "http/message.hpp"
#include "net/asio.hpp"
#include "proxy/response_writer.hpp"
#include "util/result.hpp"

namespace proxy {

/// Size of a client connection's read buffer and of its write buffer.
inline constexpr std::size_t kConnBufferSize = 4096;

/// The raw answer to a request head that cannot be read.
inline constexpr std::string_view kBadRequestLine = "HTTP/1.1 400 Bad Request\r\n\r\n";
/// The raw answer to a request head that does not fit in the head budget.
inline constexpr std::string_view kTooLargeLine = "HTTP/1.1 413 Request Entity Too Large\r\n\r\n";
/// The interim answer written before the first read of a body whose client expects it.
inline constexpr std::string_view kContinueLine = "HTTP/1.1 100 Continue\r\n\r\n";
/// The standard-logger line for an exception that escaped a request handler.
inline constexpr std::string_view kPanicLine = "http: panic serving %v: %v\n%s";

/// Handles one parsed request through its response writer (the engine's handle in the proxy).
using RequestHandler = std::function<asio::awaitable<void>(http::Request&, ResponseWriter&)>;

/// Serves one client connection: reads requests, answers the ones the server answers itself
/// (heads that cannot be read, Expect failures, OPTIONS *), hands every other request to `handler`,
/// frames the answers and keeps the connection open or closes it. Returns when the connection is
/// closed or taken over. An exception escaping the handler is logged as "http: panic serving ..."
/// and closes this connection only. Must run on the socket's executor (its strand).
asio::awaitable<void> serveConnection(net::tcp::socket socket, RequestHandler handler);

/// Lets the coroutines of one strand take turns with something only one of them may use at a
/// time (a direction of the connection). Used on that strand only.
class StrandLock {
 public:
  explicit StrandLock(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  /// Takes the lock when it is free; true on success.
  bool tryLock();
  /// Waits for the lock; false when the waiting coroutine was cancelled instead.
  asio::awaitable<bool> lock();
  /// Releases the lock, handing it to the longest waiter.
  void unlock();

 private:
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    bool woken = false;
  };
  asio::any_io_executor ex_;
  bool held_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

/// One client connection's socket and buffers, shared by the serving loop, the response writer
/// and the request body (which a transport may still hold after the request). Touched only on the
/// connection's strand.
class ClientConn {
 public:
  explicit ClientConn(net::tcp::socket socket);
  virtual ~ClientConn() = default;
  ClientConn(const ClientConn&) = delete;
  ClientConn& operator=(const ClientConn&) = delete;

  /// The connection's strand.
  const asio::any_io_executor& executor() const { return ex_; }
  /// The client's address as "host:port", or "?" when unknown.
  const std::string& remoteText() const { return remote_; }

  /// Bytes read from the socket and not yet consumed.
  std::string_view unread() const { return {rbuf_.get() + rbegin_, rend_ - rbegin_}; }
  /// Drops `n` bytes from the front of the unread bytes.
  void consume(std::size_t n);
  /// Reads once from the socket into the read buffer, at most `limit` bytes; returns how many
  /// arrived, or the read error (end of stream carries asio::error::eof).
  asio::awaitable<util::Result<std::size_t>> fill(std::size_t limit);
  /// Reads once from the socket straight into `buf`, bypassing the (empty) read buffer.
  asio::awaitable<util::Result<std::size_t>> readInto(asio::mutable_buffer buf);
  /// Returns the read buffer to its normal size after a long head.
  void shrinkReadBuffer();
  /// Serialises body reads that come from different coroutines.
  StrandLock& readLock() { return readLock_; }

  /// Writes through the 4096-byte write buffer; data larger than its free room goes to the socket
  /// as soon as the buffer is full. Fails with the first write error for good.
  asio::awaitable<util::Status> write(std::string_view data);
  /// Sends what the write buffer holds.
  asio::awaitable<util::Status> flush();
  /// Sends `data` at once, ahead of nothing buffered (interim answers, raw error lines).
  asio::awaitable<util::Status> sendNow(std::string_view data);
  /// Sends the write buffer, then holds the output for writes straight to the socket and gives
  /// the socket; null after a write error. Every non-null result needs an endDirect().
  asio::awaitable<net::tcp::socket*> beginDirect();
  /// Releases the output after direct writes; `error` is the write failure that ended them, which
  /// then ends this connection's output for good. Returns that failure as write() would.
  util::Status endDirect(std::optional<asio::error_code> error);
  /// A text buffer kept for the connection's life, for forming response heads without an
  /// allocation each time.
  std::string& scratch() { return scratch_; }
  /// The write error that ended this connection's output, if any.
  const std::optional<util::Error>& writeError() const { return werr_; }

  /// Hands the socket and the unread bytes to the caller; the connection is then never touched
  /// here again.
  TakenOver release();
  /// True once the connection was handed over.
  bool takenOver() const { return takenOver_; }
  /// Ends the sending direction (the peer reads end of stream).
  void shutdownSend();
  /// Closes the socket; pending operations end with operation_aborted.
  void close();

 protected:
  /// Sends all of `data` to the client; a test or benchmark may send elsewhere.
  virtual asio::awaitable<util::Status> send(std::string_view data);
  /// Text of a socket error in the form "<op> tcp <local>-><remote>: <reason>".
  std::string socketErrorText(std::string_view op, const asio::error_code& ec) const;

 private:
  asio::awaitable<util::Status> sendLocked(std::string_view data);

  net::tcp::socket socket_;
  asio::any_io_executor ex_;
  std::string remote_;
  std::unique_ptr<char[]> rbuf_;
  std::size_t rcap_ = kConnBufferSize;
  std::size_t rbegin_ = 0, rend_ = 0;
  StrandLock readLock_;
  std::string wbuf_;
  StrandLock writeLock_;
  std::optional<util::Error> werr_;
  std::string scratch_;
  bool takenOver_ = false;
};

/// A request's body as the server hands it to the handler: it reads from the client connection
/// by the request's framing (length, chunked, up to the end of the stream). It may be read from
/// any executor; reads hop to the connection's strand and run one at a time.
class RequestBody final : public http::Body, public std::enable_shared_from_this<RequestBody> {
 public:
  RequestBody(std::shared_ptr<ClientConn> conn, const http::Request& request);

  asio::awaitable<util::Result<std::size_t>> read(asio::mutable_buffer buf) override;
  /// Refuses further reads; what remains unread stays for the server to drain.
  asio::awaitable<util::Status> close() override;

  /// Makes the first read write "HTTP/1.1 100 Continue" before it reads, unless the response
  /// has begun by then.
  void expectContinue() { expectContinue_ = true; }
  /// True while the client waits for its "100 Continue" and has not got it.
  bool waitingForContinue() const { return expectContinue_ && !continueSent_; }
  /// From now on no "100 Continue" is written: the response has begun.
  void responseStarted() { responseStarted_ = true; }
  /// True when the request carries body bytes on the wire at all.
  bool hasContent() const { return kind_ != http::BodyKind::Empty; }
  /// True once the body was read to its end.
  bool ended() const { return ended_; }

  /// What a drain did: bytes dropped, and whether the body failed (bad framing, read error).
  struct Drained {
    std::uint64_t bytes = 0;
    bool failed = false;
  };
  /// Reads and drops up to `limit` bytes of what remains, even after close(), while no other read
  /// runs; a body that lost bytes this way is closed to other readers. On the strand.
  asio::awaitable<Drained> drain(std::uint64_t limit);
  /// Ends the body's tie to its request: later reads fail.
  void detach() { detached_ = true; }

 private:
  // Spawned results must be default-constructible: the optional is always set.
  static asio::awaitable<std::optional<util::Result<std::size_t>>> readOnStrand(
      std::shared_ptr<RequestBody> self, asio::mutable_buffer buf);
  asio::awaitable<util::Result<std::size_t>> readSerialised(asio::mutable_buffer buf);
  asio::awaitable<util::Result<std::size_t>> readLocked(asio::mutable_buffer buf);
  util::Error fail(util::Error e);

  std::shared_ptr<ClientConn> conn_;
  http::BodyKind kind_;
  std::uint64_t remaining_ = 0;  // bytes of a length-framed body still due
  http::ChunkedDecoder chunks_;
  std::size_t pending_ = 0;  // decoded chunk bytes at the front of the read buffer
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool responseStarted_ = false;
  bool ended_ = false;
  bool closed_ = false;
  bool detached_ = false;
  std::optional<util::Error> failed_;
};

}  // namespace proxy
