#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace http {

/// Canonical form of a field name: every blank becomes "-", the first character
/// and every character after "-" upper-cased, all other ASCII letters
/// lower-cased.
std::string canonicalName(std::string_view name);

/// Appends a field value as it goes on the wire: every CR and LF becomes a blank, and surrounding
/// white space goes.
void appendFieldValue(std::string& out, std::string_view value);

/// One header field as a Header shows it: its name and value, seen in the header's storage (valid
/// until the header changes).
struct Field {
  std::string_view name;
  std::string_view value;
};

namespace detail {

// A stored length: 7 bits a byte, low bits first, the top bit set on every byte but the last.
inline const char* readLength(const char* p, std::size_t& n) {
  auto b = static_cast<unsigned char>(*p++);
  n = b & 0x7f;
  for (int shift = 7; b & 0x80; shift += 7) {
    b = static_cast<unsigned char>(*p++);
    n |= static_cast<std::size_t>(b & 0x7f) << shift;
  }
  return p;
}

// Reads the field stored at `p` into `f`; returns where the next one begins.
inline const char* readField(const char* p, Field& f) {
  std::size_t n = 0;
  p = readLength(p, n);
  f.name = std::string_view(p, n);
  p = readLength(p + n, n);
  f.value = std::string_view(p, n);
  return p + n;
}

}  // namespace detail

/// Header fields in arrival order, kept in one string: each field is its name and its value, each
/// behind its length (one byte below 128), so fields cost about the bytes they took on the wire
/// and no allocation of their own. Lookups walk the fields and compare names byte for byte;
/// callers store canonical names.
class Header {
 public:
  /// Walks the fields in arrival order.
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Field;
    using difference_type = std::ptrdiff_t;
    using pointer = const Field*;
    using reference = const Field&;

    Iterator() = default;
    Iterator(const char* at, const char* end) : at_(at), end_(end) { load(); }
    const Field& operator*() const { return field_; }
    const Field* operator->() const { return &field_; }
    Iterator& operator++() {
      at_ = next_;
      load();
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const Iterator& o) const { return at_ == o.at_; }

   private:
    void load() {
      if (at_ != end_) next_ = detail::readField(at_, field_);
    }
    const char* at_ = nullptr;
    const char* end_ = nullptr;
    const char* next_ = nullptr;
    Field field_;
  };

  /// The fields in arrival order, as a range.
  class Fields {
   public:
    Fields(Iterator b, Iterator e) : begin_(b), end_(e) {}
    Iterator begin() const { return begin_; }
    Iterator end() const { return end_; }

   private:
    Iterator begin_, end_;
  };

  /// The fields ordered by name (ascending bytes; fields of one name in arrival order), as a
  /// range. Fields already in that order are walked as stored; otherwise the order is an index of
  /// 4 bytes a field (none allocated for a few fields). Valid until the header changes.
  class Sorted {
   public:
    class Iterator {
     public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = Field;
      using difference_type = std::ptrdiff_t;
      using pointer = const Field*;
      using reference = const Field&;

      Iterator() = default;
      Iterator(const Sorted* s, std::size_t i, const char* at) : s_(s), i_(i), at_(at) { load(); }
      const Field& operator*() const { return field_; }
      const Field* operator->() const { return &field_; }
      Iterator& operator++() {
        ++i_;
        at_ = next_;
        load();
        return *this;
      }
      Iterator operator++(int) {
        Iterator before = *this;
        ++*this;
        return before;
      }
      bool operator==(const Iterator& o) const { return i_ == o.i_; }

     private:
      void load() {
        if (i_ >= s_->count_) return;
        if (s_->order_ != nullptr) at_ = s_->base_ + s_->order_[i_];
        next_ = detail::readField(at_, field_);
      }
      const Sorted* s_ = nullptr;
      std::size_t i_ = 0;
      const char* at_ = nullptr;
      const char* next_ = nullptr;
      Field field_;
    };

    explicit Sorted(const Header& h);
    Sorted(const Sorted&) = delete;
    Sorted& operator=(const Sorted&) = delete;
    Iterator begin() const { return Iterator(this, 0, base_); }
    Iterator end() const { return Iterator(this, count_, nullptr); }

   private:
    static constexpr std::size_t kInline = 32;
    const char* base_;
    std::size_t count_;
    const std::uint32_t* order_ = nullptr;  // null: the stored order is the sorted order
    std::uint32_t inline_[kInline];
    std::vector<std::uint32_t> many_;
  };

  /// Appends a field; the name is stored as given.
  void add(std::string_view name, std::string_view value);
  /// Appends a field under the canonical form of `name` (see canonicalName); neither may be a
  /// view of this header.
  void addCanonical(std::string_view name, std::string_view value);
  /// Replaces every value of `name` with one value, kept at the place of the
  /// first one.
  void set(std::string_view name, std::string_view value);
  /// Removes every field named `name`.
  void del(std::string_view name);
  /// True when a field named `name` is present.
  bool has(std::string_view name) const { return find(name) != nullptr; }
  /// The first value of `name`, or "" when absent.
  std::string_view get(std::string_view name) const;
  /// Every value of `name` in arrival order.
  std::vector<std::string_view> values(std::string_view name) const;
  /// Every field in arrival order.
  Fields fields() const { return {begin(), end()}; }
  Iterator begin() const { return {bytes_.data(), bytes_.data() + bytes_.size()}; }
  Iterator end() const {
    const char* e = bytes_.data() + bytes_.size();
    return {e, e};
  }
  /// Every field ordered by name in ascending byte order; fields of one name
  /// keep arrival order.
  Sorted sorted() const { return Sorted(*this); }
  /// True when there are no fields.
  bool empty() const { return count_ == 0; }
  /// Number of fields (each value of a repeated name counts).
  std::size_t size() const { return count_; }
  /// At most the bytes the fields take as "Name: value" lines ended by CR LF.
  std::size_t lineBytes() const { return bytes_.size() + 2 * count_; }
  /// Removes every field.
  void clear() {
    bytes_.clear();
    count_ = 0;
  }
  /// Makes room for fields that take `n` bytes as stored (no more than they take on the wire).
  void reserveBytes(std::size_t n) { bytes_.reserve(n); }
  /// Appends every field of `other` and leaves it empty; an empty header takes over its storage.
  void append(Header&& other);

 private:
  // Where the first field named `name` is stored, or null.
  const char* find(std::string_view name) const;

  std::string bytes_;
  std::size_t count_ = 0;
};

}  // namespace http
