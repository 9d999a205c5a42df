// The gzip body decoder. Any bytes as an encoded body must decode to the same bytes and end the
// same way (its end, or the same error, which every later read repeats) however the inner body
// hands them out and however large the reader's buffer is. The input compressed by zlib, as one
// member and as two, decodes back to itself.

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "http/body.hpp"
#include "http/gzip_body.hpp"
#include "net/asio.hpp"

namespace {

// Decoded bytes looked at; a small input may inflate far beyond this.
constexpr std::size_t kMaxDecoded = 1 << 20;

// An inner body that hands out the given pieces, one per read (a piece larger than the buffer
// in parts).
class PieceBody final : public http::Body {
 public:
  explicit PieceBody(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  asio::awaitable<util::Result<std::size_t>> read(asio::mutable_buffer buf) override {
    if (next_ == pieces_.size()) co_return std::size_t{0};
    const std::string& p = pieces_[next_];
    const std::size_t n = std::min(buf.size(), p.size() - offset_);
    std::memcpy(buf.data(), p.data() + offset_, n);
    offset_ += n;
    if (offset_ == p.size()) {
      ++next_;
      offset_ = 0;
    }
    co_return n;
  }
  asio::awaitable<util::Status> close() override { co_return util::okStatus(); }

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0, offset_ = 0;
};

struct Decoded {
  std::string bytes;
  std::optional<std::string> error;  // empty: the body ended (or kMaxDecoded was reached)
  bool operator==(const Decoded&) const = default;
};

// Reads the whole decoded body with buffers of the sizes in `reads` (used in turn).
asio::awaitable<Decoded> decodeAll(std::vector<std::string> pieces,
                                   std::vector<std::size_t> reads) {
  Decoded out;
  http::GzipBody body(std::make_unique<PieceBody>(std::move(pieces)));
  auto st = co_await body.readHeader();
  if (!st.ok()) {
    out.error = st.error().message;
    co_return out;
  }
  std::vector<char> buf(*std::max_element(reads.begin(), reads.end()));
  for (std::size_t i = 0; out.bytes.size() < kMaxDecoded; ++i) {
    auto n = co_await body.read(asio::buffer(buf.data(), reads[i % reads.size()]));
    if (!n.ok()) {
      out.error = n.error().message;
      auto again = co_await body.read(asio::buffer(buf.data(), buf.size()));
      FUZZ_REQUIRE(!again.ok() && again.error().message == *out.error,
                   "a read after an error does not repeat it");
      co_return out;
    }
    if (*n == 0) co_return out;
    FUZZ_REQUIRE(*n <= reads[i % reads.size()], "read more than the buffer holds");
    out.bytes.append(buf.data(), *n);
  }
  out.bytes.resize(kMaxDecoded);
  co_return out;
}

Decoded decode(const std::vector<std::string_view>& pieces, std::vector<std::size_t> reads) {
  asio::io_context loop;
  Decoded out;
  asio::co_spawn(loop, decodeAll({pieces.begin(), pieces.end()}, std::move(reads)),
                 [&out](std::exception_ptr e, Decoded d) {
                   FUZZ_REQUIRE(!e, "the decoder threw: " + net::exceptionText(e));
                   out = std::move(d);
                 });
  loop.run();
  return out;
}

std::string gzip(std::string_view data) {
  z_stream zs{};
  FUZZ_REQUIRE(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8,
                            Z_DEFAULT_STRATEGY) == Z_OK,
               "deflateInit2");
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  FUZZ_REQUIRE(deflate(&zs, Z_FINISH) == Z_STREAM_END, "deflate");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzzsupport::bytes(data, size);

  const Decoded whole = decode({input}, {4096});
  auto rng = fuzzsupport::seededBy(input);
  std::vector<std::size_t> reads;
  for (int i = 0; i < 7; ++i) reads.push_back(1 + rng() % 3000);
  FUZZ_REQUIRE(decode(fuzzsupport::randomPieces(input, 200), reads) == whole,
               "decoding depends on how the bytes arrive");

  const std::string once = gzip(input);
  const Decoded plain = decode({once}, {4096});
  FUZZ_REQUIRE(!plain.error && plain.bytes == input, "a gzip member does not decode to its data");
  const std::string twice = once + gzip(input.substr(0, input.size() / 2));
  const Decoded members = decode(fuzzsupport::randomPieces(twice, 300), reads);
  FUZZ_REQUIRE(!members.error &&
                   members.bytes == std::string(input) + std::string(input.substr(0, size / 2)),
               "two gzip members do not decode to their data");
  return 0;
}
