#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/header.hpp"
#include "net/asio.hpp"
#include "util/result.hpp"

namespace server {

/// A client connection handed over by the server: the socket and the bytes the server had
/// already read behind the request head.
struct TakenOver {
  net::tcp::socket socket;
  std::string readAhead;
};

/// Where body bytes may go straight to the client's socket: the socket and how many bytes may
/// still be written to it. `socket` is null when they must go through write().
struct DirectSink {
  net::tcp::socket* socket = nullptr;
  std::uint64_t room = 0;
};

/// What the handler tells the access log about a request beyond what the server sees itself.
struct AccessNote {
  /// The access log keeps a line for the request: only then is `outgoing` asked for (it costs a
  /// system call); a note kept for the metrics alone leaves it empty.
  bool logged = false;
  std::string outgoing;  ///< local "host:port" of the origin or target connection used
  std::string error;     ///< why the request or tunnel failed
  // For a connection the handler took over (a tunnel), which the server no longer sees:
  bool tunnel = false;  ///< the tunnel opened
  int status = 0;       ///< the status line sent instead (403, 502); 0 for none
  std::uint64_t toClient = 0;
  std::uint64_t fromClient = 0;
};

/// The server's part in a taken-over connection that runs on after its handler returned (a
/// tunnel): while it lives the connection counts among the served ones (a drain waits for it).
class ConnEnd {
 public:
  virtual ~ConnEnd() = default;
  /// What the access log is to say of the connection, as noted so far; null when no access log is
  /// kept.
  virtual AccessNote* accessNote() = 0;
  /// The connection has ended: writes its access line from the note (when a log is kept); only
  /// the first call counts.
  virtual void end() = 0;
};

/// Runs a taken-over connection on alone; gets the server's part in it.
using RunAlone = std::function<void(std::unique_ptr<ConnEnd>)>;

/// The answer to one client request, framed on the wire by the server side.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  /// The response fields; changes after the head was formed have no effect.
  virtual http::Header& header() = 0;
  /// Sets the status code; only the first call counts; the head is formed at the first body write
  /// or at the end of the handler.
  virtual void writeHeader(int status) = 0;
  /// Writes body bytes (status 200 if none was set); returns how many were accepted, or the error
  /// that ended the client connection or the "http: request method or response status code does
  /// not allow body" refusal.
  virtual asio::awaitable<util::Result<std::size_t>> write(std::string_view data) = 0;
  /// Ends the body as failed, after the last write: the response goes out without its proper end
  /// (a chunked body without its last chunk, a length-framed one short of its length, one that
  /// runs to the close with a reset instead of an end) and the connection closes after it, so
  /// that the client cannot take what it got for the whole body.
  virtual void abort() = 0;
  /// For body bytes that go straight to the client's socket: sends everything buffered, then
  /// gives the socket and how many bytes may still go to it. Gives no socket (and needs no
  /// directWritten()) when body bytes must go through write(): before the head was formed, for a
  /// chunked or bodiless response, at the declared length, or after a write error.
  virtual asio::awaitable<DirectSink> directSink() { co_return DirectSink{}; }
  /// Accounts for a direct write: `n` body bytes reached the socket; `error` is the write failure
  /// that ended the client connection's output, if any. Returns that failure as write() would.
  virtual util::Status directWritten(std::size_t n, std::optional<asio::error_code> error) {
    return util::okStatus();
  }
  /// Waits, while the answer has not begun, for the client to go away: true when it ended its
  /// stream or its connection failed. Returns false (or never, until cancelled) while it may still
  /// be waiting for the answer: when bytes of a next request arrive, or when its request's body
  /// runs to the end of its stream. Nothing is read.
  virtual asio::awaitable<bool> clientGone() { co_return false; }
  /// Gives the raw connection and the server's read-ahead to the caller; the server then never
  /// touches the connection again. Fails when the connection was already taken over.
  virtual util::Result<TakenOver> takeOver() = 0;
  /// After takeOver(): has `run` called, on the connection's loop, once the handler has returned
  /// and the server is done with the request, so that a connection that lives long (a tunnel)
  /// holds none of the memory of its request, of the handler or of the server's coroutines.
  /// False when the server cannot leave a connection to run alone (the handler then keeps it
  /// until it ends, as before).
  virtual bool runAlone(RunAlone run) { return false; }
  /// Where the handler notes what the access log says about this request; null when no access
  /// log is kept (nothing needs noting then).
  virtual AccessNote* accessNote() { return nullptr; }
};

}  // namespace server
