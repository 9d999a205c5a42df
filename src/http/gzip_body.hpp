#pragma once

#include <zlib.h>

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "http/body.hpp"
#include "http/body_reader.hpp"
#include "net/asio.hpp"
#include "util/result.hpp"

namespace http {

/// The gzip header is not one (bad magic, method or flags).
inline constexpr std::string_view kGzipInvalidHeader = "gzip: invalid header";
/// The CRC-32 or the length in a gzip trailer does not match the data.
inline constexpr std::string_view kGzipInvalidChecksum = "gzip: invalid checksum";

/// A body that inflates the gzip stream of another body as it is read, one piece at a time; nothing
/// is held beyond one 4096-byte input buffer and zlib's window. Concatenated gzip members are
/// decoded one after another.
class GzipBody : public http::Body {
 public:
  explicit GzipBody(std::unique_ptr<http::Body> inner);
  ~GzipBody() override;
  GzipBody(const GzipBody&) = delete;
  GzipBody& operator=(const GzipBody&) = delete;

  /// Reads the first member's header. Fails with kGzipInvalidHeader, with http::kUnexpectedEof when
  /// the stream ends inside it, or with the inner body's error. An inner body without any byte is
  /// an empty decoded body, not an error.
  asio::awaitable<util::Status> readHeader();
  /// Reads decoded bytes; 0 at the end of the last member. Later faults (kGzipInvalidChecksum,
  /// http::kUnexpectedEof, "gzip: " and zlib's reason for corrupt data, the inner body's errors)
  /// are read errors, and every read after one repeats it.
  asio::awaitable<util::Result<std::size_t>> read(asio::mutable_buffer buf) override;
  /// Closes the inner body.
  asio::awaitable<util::Status> close() override;

 private:
  // Reads more encoded bytes into the input buffer; false at the inner body's end.
  asio::awaitable<util::Result<bool>> fill();
  util::Error fail(util::Error e);
  util::Error zlibError(int ret);
  void startMember();

  std::unique_ptr<http::Body> inner_;
  std::vector<unsigned char> in_;
  z_stream zs_{};
  gz_header gz_{};
  bool initialized_ = false;
  bool innerEnded_ = false;
  bool sawInput_ = false;
  bool memberDone_ = false;
  bool ended_ = false;
  std::optional<util::Error> failed_;
};

}  // namespace http
