#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/header.hpp"
#include "http/message.hpp"
#include "net/asio.hpp"
#include "server/client_conn.hpp"
#include "server/request_body.hpp"
#include "server/response_writer.hpp"
#include "util/result.hpp"

namespace server {

/// Size of a response's body buffer, in front of the connection's write buffer.
inline constexpr std::size_t kBodyBufferSize = 2048;
/// Most request body bytes dropped after a response before the connection is given up.
inline constexpr std::uint64_t kMaxDrainBytes = 262144;

/// The error of a body write for a response that has no body.
inline constexpr std::string_view kBodyNotAllowed =
    "http: request method or response status code does not allow body";
/// The error of a body write beyond the declared Content-Length.
inline constexpr std::string_view kWroteTooMuch =
    "http: wrote more than the declared Content-Length";
/// The error of a second take-over, or of a write after the take-over.
inline constexpr std::string_view kHijacked = "http: connection has been hijacked";

/// The response writer of one request on a client connection: it forms the status line and the
/// head once (adding Content-Length, Date, a sniffed Content-Type and the Connection decision),
/// frames the body (as is, chunked, or up to the close) and decides whether the connection stays
/// open. Lives for one request and borrows the connection.
class ConnResponseWriter final : public ResponseWriter {
 public:
  /// How the connection ends after this response.
  enum class Ending {
    KeepOpen,     ///< the next request may follow
    Close,        ///< closed after the response
    CloseLinger,  ///< closed after the response, once the client had time to read it (a request
                  ///< body too long to drop)
    Cut,          ///< the body failed: closed at once after what was written, without the body's
                  ///< end; with a reset when the body runs to the close
  };

  /// `body` is the request's body on the same connection; it may be null for a request read
  /// elsewhere (benchmarks).
  ConnResponseWriter(ClientConn& conn, const http::Request& request, RequestBody* body);

  http::Header& header() override;
  void writeHeader(int status) override;
  asio::awaitable<util::Result<std::size_t>> write(std::string_view data) override;
  asio::awaitable<DirectSink> directSink() override;
  util::Status directWritten(std::size_t n, std::optional<asio::error_code> error) override;
  void abort() override;
  util::Result<TakenOver> takeOver() override;
  asio::awaitable<bool> clientGone() override;
  AccessNote* accessNote() override { return note_; }
  bool runAlone(RunAlone run) override;

  /// What runAlone() left to run once the request is done; empty when nothing.
  RunAlone takeAloneRun() { return std::move(alone_); }

  /// Makes accessNote() hand out `note` (the server keeps an access log).
  void setAccessNote(AccessNote* note) { note_ = note; }
  /// The status of the response (0 before writeHeader).
  int status() const { return status_; }
  /// Body bytes the handler wrote.
  std::uint64_t bodyWritten() const { return written_; }

  /// Completes the response after the handler returned: status 200 if none was written, the
  /// buffered body (forming the head if still due), the last chunk, then the write buffer. After
  /// abort() the body gets no end: no length is added, no last chunk is written, and a body that
  /// runs to the close is to end with a reset.
  asio::awaitable<void> finish();

  Ending ending() const { return ending_; }
  /// True when the connection must close after this response.
  bool closeAfterResponse() const { return ending_ != Ending::KeepOpen; }
  /// Makes this the last response on the connection; with `linger`, because the request body
  /// went over a limit.
  void markClose(bool linger = false) {
    if (ending_ == Ending::Cut) return;
    if (linger) {
      ending_ = Ending::CloseLinger;
    } else if (ending_ == Ending::KeepOpen) {
      ending_ = Ending::Close;
    }
  }

 private:
  // Where the response is; each step happens once, in this order.
  enum class Phase {
    Fields,    // the handler sets fields; no status yet
    Status,    // the status is fixed; the head is not formed yet
    Body,      // the head is formed; body bytes go out
    Finished,  // the response is complete
    TakenOver  // the connection was handed over
  };
  // How body bytes go on the wire once the head is formed.
  enum class Framing { None, AsIs, Chunked };
  // Fields of the handler's that the head leaves out, as the framing replaces them.
  struct Omit {
    bool length = false, encoding = false, type = false, connection = false;
  };

  asio::awaitable<util::Status> bufferWrite(std::string_view data);
  asio::awaitable<util::Status> flushBody(bool complete);
  asio::awaitable<util::Status> output(std::string_view data, bool complete);
  asio::awaitable<util::Status> formHead(std::string_view firstBytes, bool complete);
  void appendHead(std::string& head, const http::Header& fields, const Omit& omit,
                  std::string_view date, std::string_view length, std::string_view type,
                  std::string_view connection, std::string_view encoding);

  ClientConn& conn_;
  const http::Request& request_;
  RequestBody* body_;
  http::Header header_;
  // The fields as they stood at writeHeader, copied only when the handler asks for them again.
  std::optional<http::Header> snapshot_;
  Phase phase_ = Phase::Fields;
  Framing framing_ = Framing::AsIs;
  Ending ending_ = Ending::KeepOpen;
  int status_ = 0;
  bool badLength_ = false;    // the handler's Content-Length is no number
  std::int64_t length_ = -1;  // declared or added Content-Length; -1 when unknown
  std::uint64_t written_ = 0;
  AccessNote* note_ = nullptr;
  RunAlone alone_;
  std::array<char, kBodyBufferSize> bodyBuf_;
  std::size_t bodyLen_ = 0;
};

}  // namespace server
