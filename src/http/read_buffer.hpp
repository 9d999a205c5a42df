#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "net/asio.hpp"

namespace http {

/// A connection's read buffer: the bytes read from the stream and not yet consumed. It grows
/// only for a head longer than its normal size (the head budget bounds that) and can return to
/// its normal size afterwards.
class ReadBuffer {
 public:
  /// A buffer of `normal` bytes once used, which grows by doubling but never beyond `most` (nor
  /// beyond what one prepare() asks for when that is more).
  explicit ReadBuffer(std::size_t normal, std::size_t most = SIZE_MAX)
      : normal_(normal), most_(most) {}

  /// Bytes read and not yet consumed.
  std::string_view view() const { return {data_.get() + begin_, end_ - begin_}; }
  bool empty() const { return begin_ == end_; }
  std::size_t size() const { return end_ - begin_; }
  /// Bytes of memory the buffer holds.
  std::size_t capacity() const { return cap_; }
  /// The size of the buffer's normal allocation.
  std::size_t normal() const { return normal_; }
  /// The memory the buffer will hold after prepare(want).
  std::size_t capacityFor(std::size_t want) const {
    if (!data_) return want > normal_ ? want : normal_;
    const std::size_t unread = end_ - begin_;
    if (cap_ - unread >= want) return cap_;
    std::size_t next = cap_ * 2 < most_ ? cap_ * 2 : most_;
    if (next < unread + want) next = unread + want;
    return next;
  }
  /// Drops `n` bytes from the front.
  void consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  /// Room for at least `want` more bytes behind the unread ones, made by moving them to the front
  /// or by growing; the buffer is allocated on first use.
  asio::mutable_buffer prepare(std::size_t want) {
    if (!data_) {
      cap_ = capacityFor(want);
      data_.reset(new char[cap_]);
    }
    if (cap_ - end_ < want && begin_ > 0) {
      std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (cap_ - end_ < want) resize(capacityFor(want));
    return asio::buffer(data_.get() + end_, want);
  }
  /// Counts `n` bytes just read into the room from prepare().
  void commit(std::size_t n) { end_ += n; }
  /// Returns to the normal size after a long head, when what is unread fits.
  void shrink() {
    if (cap_ > normal_ && size() <= normal_) resize(normal_);
  }
  /// Gives up the memory and what is unread.
  void release() {
    data_.reset();
    cap_ = begin_ = end_ = 0;
  }

 private:
  void resize(std::size_t cap) {
    std::unique_ptr<char[]> next(new char[cap]);
    std::memcpy(next.get(), data_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    data_ = std::move(next);
    cap_ = cap;
  }

  std::size_t normal_;
  std::size_t most_;
  std::unique_ptr<char[]> data_;
  std::size_t cap_ = 0, begin_ = 0, end_ = 0;
};

}  // namespace http
