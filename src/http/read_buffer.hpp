#pragma once

#include <cstddef>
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
  explicit ReadBuffer(std::size_t normal) : normal_(normal) {}

  /// Bytes read and not yet consumed.
  std::string_view view() const { return {data_.get() + begin_, end_ - begin_}; }
  bool empty() const { return begin_ == end_; }
  std::size_t size() const { return end_ - begin_; }
  /// Drops `n` bytes from the front.
  void consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  /// Room for at least `want` more bytes behind the unread ones, made by moving them to the front
  /// or by growing; the buffer is allocated on first use.
  asio::mutable_buffer prepare(std::size_t want) {
    if (!data_) {
      cap_ = want > normal_ ? want : normal_;
      data_.reset(new char[cap_]);
    }
    if (cap_ - end_ < want && begin_ > 0) {
      std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (cap_ - end_ < want) resize(cap_ * 2 > end_ + want ? cap_ * 2 : end_ + want);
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
  std::unique_ptr<char[]> data_;
  std::size_t cap_ = 0, begin_ = 0, end_ = 0;
};

}  // namespace http
