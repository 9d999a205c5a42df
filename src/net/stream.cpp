/*
 * Implements the stream layers: TcpStream passes calls to an Asio socket, while TlsStream runs an
 * OpenSSL session between two memory buffers and carries the encrypted bytes to and from the
 * stream beneath. OpenSSL never touches the socket: feed fills the session's input buffer, and
 * flush empties its output buffer. Handshake, reads and writes are therefore loops or sequences of
 * an SSL call followed by flush or feed. A flag and a timer let just one flush run at a time,
 * which relies on all operations staying on one event loop.
 */
#include "net/stream.hpp"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <vector>

#include "util/error_text.hpp"

namespace net {
namespace {

// Bytes taken from beneath per read: one TLS record at most.
constexpr std::size_t kRecordBytes = 16 * 1024 + 512;

}  // namespace

// The address parse serves only as a test; its result is dropped. Server name indication carries
// host names and no IP addresses, so an address is set for the certificate check alone.
void expectPeer(SSL* ssl, const std::string& serverName) {
  asio::error_code ipError;
  asio::ip::make_address(serverName, ipError);
  if (ipError) {
    SSL_set_tlsext_host_name(ssl, serverName.c_str());
    SSL_set1_host(ssl, serverName.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), serverName.c_str());
  }
}

std::string handshakeFailure(SSL* ssl, const asio::error_code& ec) {
  // The verify result stays X509_V_OK until a check fails, so a handshake that broke before the
  // certificate came falls through to the text of `ec`.
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
  }
  return ec == asio::error::eof ? "EOF" : util::errorText(ec);
}

asio::awaitable<asio::error_code> TcpStream::waitReadable() {
  auto [ec] = co_await s_.async_wait(tcp::socket::wait_read, use_nothrow);
  co_return ec;
}

asio::awaitable<std::pair<asio::error_code, std::size_t>> TcpStream::readSome(
    asio::mutable_buffer buf) {
  auto [ec, n] = co_await s_.async_read_some(buf, use_nothrow);
  // Bytes that arrived together with an error are delivered as a success, so the caller does not
  // drop them.
  co_return std::make_pair(n > 0 ? asio::error_code() : ec, n);
}

asio::awaitable<asio::error_code> TcpStream::writeAll(asio::const_buffer data) {
  auto [ec, n] = co_await asio::async_write(s_, data, use_nothrow);
  co_return ec;
}

asio::awaitable<void> TcpStream::shutdownSend() {
  asio::error_code ignored;
  s_.shutdown(tcp::socket::shutdown_send, ignored);
  co_return;
}

asio::error_code TcpStream::moveTo(const asio::any_io_executor& ex) {
  asio::error_code ec;
  // Adopting a descriptor needs its protocol (IPv4 or IPv6), which must be asked while the socket
  // still owns it, hence before the release.
  if (!protocol_) {
    const auto local = s_.local_endpoint(ec);
    if (ec) {
      asio::error_code ignored;
      s_.close(ignored);
      return ec;
    }
    protocol_ = local.protocol();
  }
  const tcp protocol = *protocol_;
  // Released, not duplicated: the loop stops watching the descriptor, and the other loop starts.
  const auto fd = s_.release(ec);
  if (ec) {
    asio::error_code ignored;
    s_.close(ignored);
    return ec;
  }
  tcp::socket moved(ex);
  moved.assign(protocol, fd, ec);
  if (ec) {
    // Wrapped once more only to be closed: nothing else owns the descriptor now.
    tcp::socket orphan(s_.get_executor());
    asio::error_code ignored;
    orphan.assign(protocol, fd, ignored);
    orphan.close(ignored);
    return ec;
  }
  // s_ has been empty since the release, so the assignment closes nothing and only takes over the
  // descriptor and the new executor.
  s_ = std::move(moved);
  return {};
}

// Takes ownership of `ssl`. The timer is set to a time that never comes, so a wait on it ends only
// by cancellation, which is how flush wakes its waiters.
TlsStream::TlsStream(std::unique_ptr<Stream> lower, std::string ahead, SSL* ssl)
    : lower_(std::move(lower)),
      ahead_(std::move(ahead)),
      ssl_(ssl),
      flushed_(lower_->socket().get_executor(), asio::steady_timer::time_point::max()) {
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  // The end of the input buffer means "no bytes yet", not the end of the stream.
  BIO_set_mem_eof_return(in_, -1);
  // The session now owns both buffers; SSL_free in the destructor frees them too, so they must not
  // be freed separately.
  SSL_set_bio(ssl_, in_, out_);
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

asio::awaitable<util::Result<std::unique_ptr<TlsStream>>> TlsStream::connect(
    std::unique_ptr<Stream> lower, std::string ahead, asio::ssl::context& ctx,
    std::string serverName, std::string addr) {
  SSL* ssl = SSL_new(ctx.native_handle());
  if (ssl == nullptr) co_return util::Error{"tls: handshake with " + addr + " failed: no session"};
  // From here on the stream owns the session, so each later return frees it, and `ssl` stays valid
  // for the failure text below.
  std::unique_ptr<TlsStream> s(new TlsStream(std::move(lower), std::move(ahead), ssl));
  expectPeer(ssl, serverName);
  SSL_set_connect_state(ssl);
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, which sessions on the same thread
    // share; an old entry would make a mere WANT_READ look like a failure.
    ERR_clear_error();
    const int ret = SSL_do_handshake(ssl);
    const int err = ret == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, ret);
    asio::error_code ec;
    if (err != SSL_ERROR_NONE && err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      ec = s->sslError(ret);
    }
    // Sent before any waiting: the peer answers only after it has the session's message, so
    // feeding first would leave both sides waiting. It also comes before the success return,
    // because the last handshake message may still be in the buffer.
    if (!ec) ec = co_await s->flush(true);
    if (!ec && err == SSL_ERROR_NONE) co_return std::move(s);
    if (!ec && err == SSL_ERROR_WANT_READ) ec = co_await s->feed();
    if (ec) {
      const std::string reason = handshakeFailure(ssl, ec);
      co_return util::Error{"tls: handshake with " + addr + " failed: " + reason, ec};
    }
  }
}

asio::error_code TlsStream::moveTo(const asio::any_io_executor& ex) {
  // A timer is tied to its executor, so a new one is made for the new loop. No flush may be
  // waiting on the old one, which the rule of no pending operations ensures.
  flushed_ = asio::steady_timer(ex, asio::steady_timer::time_point::max());
  return lower_->moveTo(ex);
}

// Takes the oldest queued OpenSSL error first. With an empty queue, a `ret` of 0 is read as the
// end of the stream and a negative one as an aborted connection.
asio::error_code TlsStream::sslError(int ret) {
  const unsigned long e = ERR_get_error();
  if (e != 0) return asio::error_code(static_cast<int>(e), asio::error::get_ssl_category());
  if (ret == 0) return asio::error::eof;
  return asio::error::connection_aborted;
}

asio::awaitable<asio::error_code> TlsStream::flush(bool wait) {
  if (flushing_ && !wait) co_return asio::error_code();
  // One cancel wakes all waiters, but the first to run may start a flush of its own; the others
  // test the flag again and go back to waiting.
  while (flushing_) {
    auto [ec] = co_await flushed_.async_wait(use_nothrow);
    (void)ec;
  }
  flushing_ = true;
  asio::error_code ec;
  // Checked again after each write, because while this coroutine is suspended a read or write may
  // add bytes to the buffer; a flush without `wait` relies on them being picked up here.
  while (!ec && BIO_ctrl_pending(out_) > 0) {
    std::vector<char> buf(BIO_ctrl_pending(out_));
    const int n = BIO_read(out_, buf.data(), static_cast<int>(buf.size()));
    if (n <= 0) break;
    ec = co_await lower_->writeAll(asio::buffer(buf.data(), static_cast<std::size_t>(n)));
  }
  // Cleared before the wake-up, and after a failed write as well; otherwise the waiters would find
  // it still set and wait for good.
  flushing_ = false;
  flushed_.cancel();
  co_return ec;
}

asio::awaitable<asio::error_code> TlsStream::feed() {
  if (!ahead_.empty()) {
    BIO_write(in_, ahead_.data(), static_cast<int>(ahead_.size()));
    // Swapping with an empty string releases the memory, and the emptiness makes the next feed
    // read from the stream beneath.
    std::string().swap(ahead_);
    co_return asio::error_code();
  }
  // Allocated only once bytes are there: an idle stream holds no buffer.
  auto ready = co_await lower_->waitReadable();
  if (ready) co_return ready;
  auto buf = std::make_unique<char[]>(kRecordBytes);
  auto [ec, n] = co_await lower_->readSome(asio::buffer(buf.get(), kRecordBytes));
  if (n > 0) BIO_write(in_, buf.get(), static_cast<int>(n));
  // Even a part of a record counts as success: the caller runs the session again, which asks for
  // more with WANT_READ.
  co_return n > 0 ? asio::error_code() : ec;
}

asio::awaitable<asio::error_code> TlsStream::waitReadable() {
  // Bytes may already have left the socket: decrypted in the session, still in `ahead_`, or
  // encrypted in the input buffer. Waiting on the socket alone could then last forever although
  // there is data to work on.
  if (SSL_pending(ssl_) > 0 || !ahead_.empty() || BIO_ctrl_pending(in_) > 0) {
    co_return asio::error_code();
  }
  co_return co_await lower_->waitReadable();
}

asio::awaitable<std::pair<asio::error_code, std::size_t>> TlsStream::readSome(
    asio::mutable_buffer buf) {
  for (;;) {
    ERR_clear_error();
    std::size_t n = 0;
    const int ret = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
    if (ret == 1) co_return std::make_pair(asio::error_code(), n);
    // Asked straight after the read and before the flush, since it depends on the outcome of the
    // last call on this session.
    const int err = SSL_get_error(ssl_, ret);
    // Reading may make the session answer (a key update); that goes out first.
    if (BIO_ctrl_pending(out_) > 0) {
      auto fec = co_await flush(false);
      if (fec) co_return std::make_pair(fec, std::size_t{0});
    }
    if (err == SSL_ERROR_ZERO_RETURN) co_return std::make_pair(asio::error::eof, std::size_t{0});
    if (err == SSL_ERROR_WANT_READ) {
      auto ec = co_await feed();
      if (ec) co_return std::make_pair(ec, std::size_t{0});
      continue;
    }
    if (err == SSL_ERROR_WANT_WRITE) continue;
    co_return std::make_pair(sslError(ret), std::size_t{0});
  }
}

asio::awaitable<asio::error_code> TlsStream::writeAll(asio::const_buffer data) {
  // An empty write ends here, without a record and without waiting for a running flush.
  if (data.size() == 0) co_return asio::error_code();
  ERR_clear_error();
  std::size_t n = 0;
  // The session writes into memory, which takes everything at once.
  const int ret = SSL_write_ex(ssl_, data.data(), data.size(), &n);
  if (ret != 1) co_return sslError(ret);
  co_return co_await flush(true);
}

asio::awaitable<void> TlsStream::shutdownSend() {
  if (!sentClose_) {
    // Set before the flush suspends, so a second call queues no further close_notify and goes
    // straight to the stream beneath.
    sentClose_ = true;
    ERR_clear_error();
    SSL_shutdown(ssl_);  // queues close_notify; the peer's comes through reads
    // The close_notify has to leave before the stream beneath ends its sending side, after which
    // nothing more could be sent. A failure here is dropped, and the half-close follows
    // regardless.
    co_await flush(true);
  }
  co_await lower_->shutdownSend();
}

}  // namespace net
