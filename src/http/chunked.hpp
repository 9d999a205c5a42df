#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace http {

/// Incremental decoder of a chunked body; never reads outside `in`; trailers
/// are read and dropped.
class ChunkedDecoder {
 public:
  enum class Status { NeedMore, Data, Done, Bad };
  struct Step {
    Status status;
    std::size_t consumed;
    std::string_view data;
  };
  /// Consumes from the front of `in`; with Status::Data, `data` points into
  /// `in`. NeedMore asks for more bytes after the consumed ones; Bad is final
  /// and names nothing more than a malformed chunked encoding.
  Step next(std::string_view in);

 private:
  enum class State { Size, SizeExt, Data, DataCr, DataLf, Trailer, Done, Bad };
  State state_ = State::Size;
  std::uint64_t remaining_ = 0;  // chunk size being read, then bytes of the chunk still due
  int sizeDigits_ = 0;
  std::size_t lineLen_ = 0;   // bytes of the current size line or trailer line
  bool inExtension_ = false;  // past the ";" of a size line
  bool lastCr_ = false;       // the last trailer byte was a CR
};

/// Appends the line that opens a chunk of `size` bytes: the size in lower-case hex and CR LF.
void appendChunkHeader(std::string& out, std::size_t size);

/// Appends one chunk (size in lower-case hex, CR LF, bytes, CR LF) to out;
/// nothing for empty data.
void appendChunk(std::string& out, std::string_view data);

/// The chunk that ends a chunked body, with no trailers.
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

}  // namespace http
