#pragma once

#include <openssl/ssl.h>

#include <asio/ssl.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "net/asio.hpp"
#include "util/result.hpp"

namespace net {

/// Makes a TLS client session send `serverName` as server name indication when it is a name, and
/// check the peer's certificate for it (a name or an IP address).
void expectPeer(SSL* ssl, const std::string& serverName);

/// Why a client handshake failed: the certificate check's reason when that failed, else `ec`'s
/// text ("EOF" for the end of the stream).
std::string handshakeFailure(SSL* ssl, const asio::error_code& ec);

/// A byte stream towards a peer: plain TCP, or TLS over another stream (so TLS may run inside
/// TLS). One read and one write may be pending at a time, on the stream's own event loop.
class Stream {
 public:
  virtual ~Stream() = default;
  /// Waits until a read would find bytes or the end of the stream; holds no buffer meanwhile.
  virtual asio::awaitable<asio::error_code> waitReadable() = 0;
  /// Reads at least one byte into `buf`; asio::error::eof at the end of the stream (for TLS: the
  /// peer's close_notify, or the end of the stream beneath without one).
  virtual asio::awaitable<std::pair<asio::error_code, std::size_t>> readSome(
      asio::mutable_buffer buf) = 0;
  /// Writes all of `data`.
  virtual asio::awaitable<asio::error_code> writeAll(asio::const_buffer data) = 0;
  /// Ends the sending direction: a TCP half-close; for TLS a close_notify, then the same for the
  /// stream beneath.
  virtual asio::awaitable<void> shutdownSend() = 0;
  /// The TCP socket at the bottom: closing it ends every pending operation of every layer.
  virtual tcp::socket& socket() = 0;
  /// Moves the stream to `ex`'s event loop: the socket's descriptor is taken from this loop and
  /// given to that one, every layer above it goes along, nothing is sent. Called on the stream's
  /// own loop with no operation pending on it; afterwards the stream is used on the new loop
  /// only. On failure the socket is closed; the error is the system's.
  virtual asio::error_code moveTo(const asio::any_io_executor& ex) = 0;
};

/// Plain TCP.
class TcpStream final : public Stream {
 public:
  explicit TcpStream(tcp::socket s) : s_(std::move(s)) {}
  asio::awaitable<asio::error_code> waitReadable() override;
  asio::awaitable<std::pair<asio::error_code, std::size_t>> readSome(
      asio::mutable_buffer buf) override;
  asio::awaitable<asio::error_code> writeAll(asio::const_buffer data) override;
  asio::awaitable<void> shutdownSend() override;
  tcp::socket& socket() override { return s_; }
  asio::error_code moveTo(const asio::any_io_executor& ex) override;

 private:
  tcp::socket s_;
  std::optional<tcp> protocol_;  // asked of the socket at the first move, kept for the next
};

/// A TLS client session over another stream, driven through memory buffers so that it can run
/// over any stream and start with bytes already read from it.
class TlsStream final : public Stream {
 public:
  ~TlsStream() override;

  /// Runs the client handshake over `lower`, fed first with `ahead` (bytes already read from
  /// it). `serverName` is sent as server name indication when it is a name, and the peer's
  /// certificate must verify against `ctx`'s roots for it (a name or an IP address). Errors read
  /// "tls: handshake with ADDR failed: REASON" with `addr`.
  static asio::awaitable<util::Result<std::unique_ptr<TlsStream>>> connect(
      std::unique_ptr<Stream> lower, std::string ahead, asio::ssl::context& ctx,
      std::string serverName, std::string addr);

  asio::awaitable<asio::error_code> waitReadable() override;
  asio::awaitable<std::pair<asio::error_code, std::size_t>> readSome(
      asio::mutable_buffer buf) override;
  asio::awaitable<asio::error_code> writeAll(asio::const_buffer data) override;
  asio::awaitable<void> shutdownSend() override;
  tcp::socket& socket() override { return lower_->socket(); }
  /// The session's state lives in memory buffers, not in the loop: it moves with the stream.
  asio::error_code moveTo(const asio::any_io_executor& ex) override;

 private:
  TlsStream(std::unique_ptr<Stream> lower, std::string ahead, SSL* ssl);
  // Moves what the session wants to send to the stream beneath, one flush at a time. With
  // `wait`, a flush that finds another running waits for it and then moves what is left, so a
  // writer goes no faster than the stream beneath takes its bytes; without, it leaves its bytes
  // to the running one (a reader never waits for a writer: both sides may be writing at once).
  asio::awaitable<asio::error_code> flush(bool wait);
  // Feeds the session the next bytes from beneath.
  asio::awaitable<asio::error_code> feed();
  asio::error_code sslError(int ret);

  std::unique_ptr<Stream> lower_;
  std::string ahead_;
  SSL* ssl_;
  BIO* in_;   // bytes from the peer, for the session
  BIO* out_;  // bytes from the session, for the peer
  bool flushing_ = false;
  asio::steady_timer flushed_;  // woken when a flush ends
  bool sentClose_ = false;
};

}  // namespace net
