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
#include "proxy/response_writer.hpp"
#include "proxy/server.hpp"
#include "util/result.hpp"

namespace proxy {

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
/// open. Lives on the connection's strand for the duration of one request.
class ConnResponseWriter final : public ResponseWriter {
 public:
  /// `body` is the request's body on the same connection; it may be null for a request read
  /// elsewhere (benchmarks).
  ConnResponseWriter(ClientConn& conn, const http::Request& request, RequestBody* body);

  http::Header& header() override;
  void writeHeader(int status) override;
  asio::awaitable<util::Result<std::size_t>> write(std::string_view data) override;
  util::Result<TakenOver> takeOver() override;
  asio::awaitable<std::pair<net::tcp::socket*, std::uint64_t>> beginDirect() override;
  util::Status endDirect(std::size_t n, std::optional<asio::error_code> error) override;

  /// Completes the response after the handler returned: status 200 if none was written, the
  /// buffered body (forming the head if still due), the last chunk, then the write buffer.
  asio::awaitable<void> finish();

  /// True when the connection must close after this response.
  bool closeAfterResponse() const { return close_; }
  /// True when the request body was too long to drop and the client should get time to read the
  /// answer before the close.
  bool bodyLimitHit() const { return bodyLimitHit_; }
  /// Makes this the last response on the connection because the request body went over a limit.
  void markBodyLimitHit() {
    close_ = true;
    bodyLimitHit_ = true;
  }
  /// Makes this the last response on the connection.
  void markClose() { close_ = true; }

 private:
  asio::awaitable<util::Status> bufferWrite(std::string_view data);
  asio::awaitable<util::Status> flushBody();
  asio::awaitable<util::Status> output(std::string_view data);
  asio::awaitable<util::Status> formHead(std::string_view firstBytes);
  void appendHead(std::string& head, const http::Header& fields, std::string_view date,
                  std::string_view length, std::string_view type, std::string_view connection,
                  std::string_view encoding);

  ClientConn& conn_;
  const http::Request& request_;
  RequestBody* body_;
  http::Header header_;
  // The fields as they stood at writeHeader, copied only when the handler asks for them again.
  std::optional<http::Header> snapshot_;
  int status_ = 0;
  bool statusWritten_ = false;
  std::int64_t length_ = -1;  // declared or added Content-Length; -1 when unknown
  std::uint64_t written_ = 0;
  std::array<char, kBodyBufferSize> bodyBuf_;
  std::size_t bodyLen_ = 0;
  bool headFormed_ = false;
  bool chunked_ = false;
  bool finishing_ = false;
  bool close_ = false;
  bool bodyLimitHit_ = false;
  // Field names the head leaves out, as the framing replaces them.
  bool dropLength_ = false, dropEncoding_ = false, dropType_ = false, dropConnection_ = false;
};

}  // namespace proxy
