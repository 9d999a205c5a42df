#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/body_reader.hpp"
#include "http/head.hpp"
#include "http/read_buffer.hpp"
#include "net/asio.hpp"
#include "net/idle_watch.hpp"
#include "server/head_memory.hpp"
#include "server/response_writer.hpp"
#include "util/result.hpp"

namespace server {

/// Size of a client connection's read buffer and of its write buffer.
inline constexpr std::size_t kConnBufferSize = 4096;
/// Most memory the scratch buffer for response heads keeps between responses.
inline constexpr std::size_t kScratchKept = 16384;
/// Most memory the read buffer takes for a head: the head budget, and bytes of the request before
/// it that were read with the last one.
inline constexpr std::size_t kMostHeadBuffer = http::kMaxHeadBytes + kConnBufferSize;

/// One client connection's socket and buffers. It belongs to the coroutine that serves the
/// connection; the request's body and response writer borrow it for the length of one request.
/// Reading and writing may go on at the same time (a request body still read while the answer
/// goes out); each direction is used by one party at a time.
class ClientConn : public http::BodySource {
 public:
  explicit ClientConn(net::tcp::socket socket);
  ~ClientConn() override;
  ClientConn(const ClientConn&) = delete;
  ClientConn& operator=(const ClientConn&) = delete;

  /// The loop the connection lives on.
  asio::any_io_executor executor() { return socket_.get_executor(); }
  /// The client's address as "host:port", or "?" when unknown.
  const std::string& remoteText() const { return remote_; }

  http::ReadBuffer& buffer() override { return rbuf_; }
  /// Reads once into the read buffer, at most kConnBufferSize bytes.
  asio::awaitable<util::Status> fill() override { return fillUpTo(kConnBufferSize); }
  /// Reads once into the read buffer, at most `limit` bytes; errors read
  /// "read tcp LOCAL->REMOTE: REASON" (end of stream carries asio::error::eof).
  asio::awaitable<util::Status> fillUpTo(std::size_t limit);
  asio::awaitable<util::Result<std::size_t>> readInto(asio::mutable_buffer buf) override;

  /// Writes through the 4096-byte write buffer; data larger than its free room goes to the socket
  /// as soon as the buffer is full. Fails with the first write error for good.
  asio::awaitable<util::Status> write(std::string_view data);
  /// Sends what the write buffer holds.
  asio::awaitable<util::Status> flush();
  /// Sends `data` at once, ahead of nothing buffered (raw error lines).
  asio::awaitable<util::Status> sendNow(std::string_view data);
  /// Sends an interim answer ("100 Continue") from the request's reading side while the
  /// response side may start writing; the response side's writes wait until it is out.
  asio::awaitable<util::Status> sendInterim(std::string_view data);

  /// Watches the socket without reading from it: true once the client has ended its stream or the
  /// connection failed; false as soon as bytes arrive instead (a next request), or when the wait
  /// was cancelled. The wait for readiness it starts outlasts a cancelled watch, so that the next
  /// read queues behind it instead of trying the socket first.
  asio::awaitable<bool> peerEnded();
  /// Waits until an interim answer on its way is out.
  asio::awaitable<void> interimSent();
  /// Cancels a read pending on the socket (it ends with operation_aborted); only while no write
  /// is pending.
  void cancelRead();

  /// Sends the write buffer and gives the socket for writes straight to it; null after a write
  /// error. `directWritten` reports how such writes ended.
  asio::awaitable<net::tcp::socket*> directSocket();
  /// Records the write failure that ended direct writes, if any; returns it as write() would.
  util::Status directWritten(std::optional<asio::error_code> error);

  /// A text buffer kept for the connection's life, for forming response heads.
  std::string& scratch() { return scratch_; }
  /// Gives back the scratch buffer's memory when a long head made it grow beyond the usual size.
  void trimScratch() {
    if (scratch_.capacity() > kScratchKept) std::string().swap(scratch_);
  }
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
  /// Makes the coming close a reset, so that the client's read fails instead of ending; a test
  /// may record it instead.
  virtual void resetOnClose();

  /// Counts the connection's moves of bytes: reads that brought bytes, writes that completed.
  net::IdleWatch& idleWatch() { return idle_; }
  /// Closes the connection because it moved no byte for too long; a watch for the client's
  /// departure then reports it gone.
  void closeIdle() {
    idleClosed_ = true;
    close();
  }
  /// True once closeIdle() closed the connection.
  bool idleClosed() const { return idleClosed_; }

  /// Bounds every request head read on this connection: it must be complete within `limit` of
  /// its start (zero: no bound), and the memory its read buffer takes beyond the normal size is
  /// drawn from `memory` (null: none).
  void boundHeads(std::chrono::milliseconds limit, HeadMemory* memory);
  /// True when heads have a time bound.
  bool headsTimed() const { return headLimit_.count() > 0; }
  /// The deadline of the head being read; set only while one is read.
  net::Deadline& headDeadline() { return headDeadline_; }
  /// Starts the time bound of the head being read, unless it runs already.
  void headBegins() {
    if (headsTimed() && !headDeadline_.isSet()) {
      headDeadline_.set(net::Deadline::Clock::now() + headLimit_);
    }
  }
  /// Takes from the memory for heads what the read buffer grows by when it reads `want` more bytes
  /// of a head; false, taking nothing, when that memory is spent.
  bool roomForHead(std::size_t want) {
    return headLease_.hold(heldBeyondNormal(rbuf_.capacityFor(want)));
  }
  /// Ends the bounds of the head being read: the deadline is cleared, the read buffer returns to
  /// its normal size after a complete head (or is dropped after one that failed), and what it
  /// holds no longer is given back.
  void headEnds(bool complete);

 protected:
  /// Sends all of `data` to the client; a test may send elsewhere.
  virtual asio::awaitable<util::Status> send(std::string_view data);
  /// Text of a socket error in the form "<op> tcp <local>-><remote>: <reason>".
  std::string socketErrorText(std::string_view op, const asio::error_code& ec) const;

 private:
  asio::awaitable<util::Status> output(std::string_view data);
  // Counts a read from its start to its end, however the coroutine that waits for it ends.
  struct UnderWay {
    std::size_t& reads;
    explicit UnderWay(std::size_t& r) : reads(r) { ++reads; }
    ~UnderWay() { --reads; }
    UnderWay(const UnderWay&) = delete;
    UnderWay& operator=(const UnderWay&) = delete;
  };
  // Counts a read that ended, keeps the end of stream or failure it met, and wakes a watch that
  // waits; true when it brought bytes.
  bool readEnded(const asio::error_code& ec, std::size_t n);
  std::size_t heldBeyondNormal(std::size_t capacity) const {
    return capacity > rbuf_.normal() ? capacity - rbuf_.normal() : 0;
  }

  net::tcp::socket socket_;
  std::string remote_;
  http::ReadBuffer rbuf_{kConnBufferSize, kMostHeadBuffer};
  std::string wbuf_;
  std::optional<util::Error> werr_;
  std::string scratch_;
  // Set while an interim answer is on its way; the response side waits on it before writing.
  std::optional<asio::steady_timer> interim_;
  std::optional<asio::error_code> ended_;  ///< the end of stream or failure a read or peek saw
  // The socket's wait for readiness, started by a watch for the client's departure and left
  // pending when the watch ends: a read started while it is pending waits behind it instead of
  // trying the socket at once (which, between requests, finds nothing and costs a system call).
  // Shared with the wait's handler, which may run after the connection is gone.
  struct Readiness {
    bool pending = false;  // a wait is posted on the socket
    bool fired = false;    // it ended, and no watch has looked since
    asio::error_code ec;
    asio::steady_timer* wake = nullptr;  // the watch waiting for it; null once the conn is gone
  };
  std::shared_ptr<Readiness> ready_ = std::make_shared<Readiness>();
  std::uint64_t reads_ = 0;        // reads that brought bytes
  std::size_t readsUnderWay_ = 0;  // reads started and not yet ended
  bool takenOver_ = false;
  bool idleClosed_ = false;
  net::IdleWatch idle_;
  std::chrono::milliseconds headLimit_{0};
  net::Deadline headDeadline_;
  // Declared after the read buffer: gives back what it holds before the buffer goes.
  HeadLease headLease_;
};

}  // namespace server
