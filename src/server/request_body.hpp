#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "http/body.hpp"
#include "http/body_reader.hpp"
#include "http/message.hpp"
#include "net/asio.hpp"
#include "server/client_conn.hpp"
#include "util/result.hpp"

namespace server {

/// The interim answer written before the first read of a body whose client expects it.
inline constexpr std::string_view kContinueLine = "HTTP/1.1 100 Continue\r\n\r\n";
/// The error of a read after the body was closed or its request ended.
inline constexpr std::string_view kClosedBody = "http: invalid Read on closed Body";

/// A request's body as the server hands it to the handler: it reads from the client connection
/// by the request's framing. It lives as long as its request and borrows the connection; whoever
/// reads it (the handler, or a transport sending it on) does so inside the request.
class RequestBody final : public http::Body {
 public:
  RequestBody(ClientConn& conn, const http::Request& request);

  asio::awaitable<util::Result<std::size_t>> read(asio::mutable_buffer buf) override;
  /// Refuses further reads; what remains unread stays for the server to drop.
  asio::awaitable<util::Status> close() override;

  /// Makes the first read write "HTTP/1.1 100 Continue" before it reads, unless the response
  /// has begun by then.
  void expectContinue() { continue_ = Continue::Expected; }
  /// True while the client waits for its "100 Continue" and has not got it.
  bool waitingForContinue() const {
    return continue_ == Continue::Expected || continue_ == Continue::Skipped;
  }
  /// From now on no "100 Continue" is written: the response has begun.
  void responseStarted() {
    if (continue_ == Continue::Expected) continue_ = Continue::Skipped;
  }
  /// True when the request carries body bytes on the wire at all.
  bool hasContent() const { return reader_.hasContent(); }
  /// True once the body was read to its end.
  bool ended() const { return reader_.state() == http::FramedReader::State::Ended; }

  /// What a drain did: bytes dropped, and whether the body failed (bad framing, read error).
  struct Drained {
    std::uint64_t bytes = 0;
    bool failed = false;
  };
  /// Takes the body over from whoever reads it (a read in flight is cancelled and awaited), then
  /// reads and drops up to `limit` bytes of what remains; a body that lost bytes this way is
  /// closed to other readers. Used by the server while no write to the client is pending.
  asio::awaitable<Drained> drain(std::uint64_t limit);
  /// Body bytes read from the client so far, by the handler's side and by drains.
  std::uint64_t received() const { return received_; }
  /// Ends the body's tie to its request: later reads fail.
  void detach() { access_ = Access::Detached; }

 private:
  enum class Access { Open, Closed, Drained, Detached };
  enum class Continue { None, Expected, Sent, Skipped };

  ClientConn& conn_;
  http::FramedReader reader_;
  Access access_ = Access::Open;
  Continue continue_ = Continue::None;
  std::uint64_t received_ = 0;
  bool inFlight_ = false;                     // a read by the handler's side is under way
  std::optional<asio::steady_timer> landed_;  // wakes a drain waiting for that read to end
};

}  // namespace server
