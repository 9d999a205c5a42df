#include "http/gzip_body.hpp"

#include <cstring>
#include <string>

namespace http {
namespace {

// Encoded bytes taken from the inner body at a time.
constexpr std::size_t kInputBytes = 4096;
// zlib's window bits plus 16: the gzip wrapper only, no zlib or raw deflate.
constexpr int kGzipWindowBits = 16 + MAX_WBITS;

}  // namespace

GzipBody::GzipBody(std::unique_ptr<http::Body> inner) : inner_(std::move(inner)), in_(kInputBytes) {
  if (inflateInit2(&zs_, kGzipWindowBits) != Z_OK) {
    failed_ = util::Error{"gzip: out of memory"};
    return;
  }
  initialized_ = true;
  inflateGetHeader(&zs_, &gz_);
}

GzipBody::~GzipBody() {
  if (initialized_) inflateEnd(&zs_);
}

util::Error GzipBody::fail(util::Error e) {
  failed_ = e;
  return e;
}

util::Error GzipBody::zlibError(int ret) {
  if (ret == Z_DATA_ERROR) {
    // Until zlib has taken the whole header, any fault is a fault of the header.
    if (gz_.done != 1) return util::Error{std::string(kGzipInvalidHeader)};
    if (zs_.msg != nullptr && (std::strcmp(zs_.msg, "incorrect data check") == 0 ||
                               std::strcmp(zs_.msg, "incorrect length check") == 0)) {
      return util::Error{std::string(kGzipInvalidChecksum)};
    }
  }
  if (ret == Z_MEM_ERROR) return util::Error{"gzip: out of memory"};
  return util::Error{std::string("gzip: ") + (zs_.msg != nullptr ? zs_.msg : "corrupt stream")};
}

void GzipBody::startMember() {
  inflateReset(&zs_);
  gz_ = gz_header{};
  inflateGetHeader(&zs_, &gz_);
  memberDone_ = false;
}

asio::awaitable<util::Result<bool>> GzipBody::fill() {
  auto n = co_await inner_->read(asio::buffer(in_));
  if (!n.ok()) co_return n.error();
  if (*n == 0) {
    innerEnded_ = true;
    co_return false;
  }
  sawInput_ = true;
  zs_.next_in = in_.data();
  zs_.avail_in = static_cast<uInt>(*n);
  co_return true;
}

asio::awaitable<util::Status> GzipBody::readHeader() {
  if (failed_) co_return *failed_;
  while (gz_.done == 0) {
    if (zs_.avail_in == 0) {
      auto more = co_await fill();
      if (!more.ok()) co_return fail(more.error());
      if (!*more) {
        if (!sawInput_) {
          ended_ = true;
          co_return util::okStatus();
        }
        co_return fail(util::Error{std::string(http::kUnexpectedEof)});
      }
    }
    // No room for output: with Z_BLOCK zlib stops right after the header and keeps the rest.
    unsigned char none = 0;
    zs_.next_out = &none;
    zs_.avail_out = 0;
    int ret = inflate(&zs_, Z_BLOCK);
    if (ret != Z_OK && ret != Z_BUF_ERROR && ret != Z_STREAM_END) co_return fail(zlibError(ret));
  }
  co_return util::okStatus();
}

asio::awaitable<util::Result<std::size_t>> GzipBody::read(asio::mutable_buffer buf) {
  if (failed_) co_return *failed_;
  if (ended_ || buf.size() == 0) co_return std::size_t{0};
  for (;;) {
    if (memberDone_) {
      // Another member may follow; the body ends only where the encoded stream ends.
      if (zs_.avail_in == 0 && !innerEnded_) {
        auto more = co_await fill();
        if (!more.ok()) co_return fail(more.error());
      }
      if (zs_.avail_in == 0) {
        ended_ = true;
        co_return std::size_t{0};
      }
      startMember();
    }
    const uInt room = static_cast<uInt>(std::min<std::size_t>(buf.size(), 1u << 30));
    zs_.next_out = static_cast<Bytef*>(buf.data());
    zs_.avail_out = room;
    const uInt inBefore = zs_.avail_in;
    int ret = inflate(&zs_, Z_NO_FLUSH);
    const std::size_t produced = room - zs_.avail_out;
    if (ret == Z_STREAM_END) {
      memberDone_ = true;
      if (produced > 0) co_return produced;
      continue;
    }
    if (ret != Z_OK && ret != Z_BUF_ERROR) {
      // Bytes decoded before the fault are delivered first; the fault comes with the next read.
      auto e = fail(zlibError(ret));
      if (produced > 0) co_return produced;
      co_return e;
    }
    if (produced > 0) co_return produced;
    if (zs_.avail_in == 0) {
      if (innerEnded_) co_return fail(util::Error{std::string(http::kUnexpectedEof)});
      auto more = co_await fill();
      if (!more.ok()) co_return fail(more.error());
      if (!*more) co_return fail(util::Error{std::string(http::kUnexpectedEof)});
      continue;
    }
    // Input left, room left and nothing done: zlib cannot go on with this stream.
    if (zs_.avail_in == inBefore) co_return fail(util::Error{"gzip: corrupt stream"});
  }
}

asio::awaitable<util::Status> GzipBody::close() { co_return co_await inner_->close(); }

}  // namespace http
