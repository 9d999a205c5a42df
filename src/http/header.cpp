/*
 * Keeps header fields in one string as length-prefixed name and value pairs, and walks that string
 * for lookups, edits and sorting. The add functions append encoded fields, and `find` locates the
 * first match that `get`, `set` and `del` start from. Names are compared byte for byte, so callers
 * must look up the same spelling that was stored. `bytes_` and `count_` have to change together,
 * because a sorted walk stops by count and a plain one by the end of the bytes. Views handed out
 * point into `bytes_` and do not outlive a change to it.
 */
#include "http/header.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "util/strings.hpp"

namespace http {

namespace {

// Each byte's upper- and lower-case form (ASCII letters only), a blank already
// turned into "-".
struct CaseTables {
  char upper[256];
  char lower[256];
  constexpr CaseTables() : upper(), lower() {
    for (int c = 0; c < 256; ++c) {
      // Mapping the blank in both tables lets writeCanonical see a "-" and capitalise what
      // follows: "content type" becomes "Content-Type".
      char same = c == ' ' ? '-' : static_cast<char>(c);
      upper[c] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : same;
      lower[c] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : same;
    }
  }
};
constexpr CaseTables kCase;

// Writes the canonical form of `name` to `o` (name.size() bytes).
void writeCanonical(char* o, std::string_view name) {
  bool upper = true;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    char r = upper ? kCase.upper[c] : kCase.lower[c];
    *o++ = r;
    upper = r == '-';
  }
}

// Bytes a stored length takes.
std::size_t lengthBytes(std::size_t n) {
  // Must agree with appendLength, since the room checks rely on it: 127 takes one byte, 128 takes
  // two.
  std::size_t bytes = 1;
  for (; n >= 0x80; n >>= 7) ++bytes;
  return bytes;
}

// Writes the form detail::readLength decodes. 300 becomes 0xAC 0x02: the low seven bits (44) with
// the top bit set, then 300 >> 7 = 2.
void appendLength(std::string& out, std::size_t n) {
  for (; n >= 0x80; n >>= 7) out.push_back(static_cast<char>((n & 0x7f) | 0x80));
  out.push_back(static_cast<char>(n));
}

std::size_t storedBytes(std::string_view name, std::string_view value) {
  return lengthBytes(name.size()) + name.size() + lengthBytes(value.size()) + value.size();
}

void appendStored(std::string& out, std::string_view name, std::string_view value) {
  appendLength(out, name.size());
  out.append(name);
  appendLength(out, value.size());
  out.append(value);
}

// True when `s` is a view of `bytes`.
bool within(std::string_view s, const std::string& bytes) {
  // Compared as integers, because `<` on pointers into unrelated objects has no specified result.
  const auto p = reinterpret_cast<std::uintptr_t>(s.data());
  const auto b = reinterpret_cast<std::uintptr_t>(bytes.data());
  return p >= b && p < b + bytes.size();
}

}  // namespace

std::string canonicalName(std::string_view name) {
  std::string out(name.size(), '\0');
  writeCanonical(out.data(), name);
  return out;
}

void Header::add(std::string_view name, std::string_view value) {
  const std::size_t need = storedBytes(name, value);
  if (bytes_.capacity() - bytes_.size() >= need) {
    appendStored(bytes_, name, value);
  } else {
    // Copied over before the old storage goes: the name or value may be a view of it.
    std::string grown;
    // At least doubling the capacity keeps a run of adds from copying all fields each time.
    grown.reserve(std::max(bytes_.size() + need, 2 * bytes_.capacity()));
    grown.append(bytes_);
    appendStored(grown, name, value);
    bytes_.swap(grown);
  }
  ++count_;
}

void Header::addCanonical(std::string_view name, std::string_view value) {
  const std::size_t need = storedBytes(name, value);
  if (bytes_.capacity() - bytes_.size() < need) {
    // Growing here may free the old storage before the name and value are read, hence the ban on
    // views of this header.
    bytes_.reserve(std::max(bytes_.size() + need, 2 * bytes_.capacity()));
  }
  appendLength(bytes_, name.size());
  // Written straight into the storage, without a string of its own.
  const std::size_t at = bytes_.size();
  bytes_.resize(at + name.size());
  writeCanonical(bytes_.data() + at, name);
  appendLength(bytes_, value.size());
  bytes_.append(value);
  ++count_;
}

const char* Header::find(std::string_view name) const {
  const char* p = bytes_.data();
  const char* e = p + bytes_.size();
  while (p != e) {
    std::size_t n = 0;
    const char* at = p;
    p = detail::readLength(p, n);
    // The result points at the name's length byte, not at the name, so readField can start from
    // it. An empty name matches without calling memcmp, whose pointers must not be null.
    if (n == name.size() && (n == 0 || std::memcmp(p, name.data(), n) == 0)) return at;
    // `p + n` is computed before the call overwrites `n` with the value's length.
    p = detail::readLength(p + n, n);
    p += n;
  }
  return nullptr;
}

void Header::set(std::string_view name, std::string_view value) {
  const char* first = find(name);
  if (first == nullptr) {
    add(name, value);
    return;
  }
  // The new field and every later field of another name, formed apart first: `name` and `value`
  // may be views of the storage.
  const char* e = bytes_.data() + bytes_.size();
  Field f;
  // Steps over the first match, which the new field replaces. Only later matches count as removed:
  // three fields of one name leave one, and `count_` drops by two.
  const char* rest = detail::readField(first, f);
  std::string tail;
  tail.reserve(storedBytes(name, value) + static_cast<std::size_t>(e - rest));
  appendStored(tail, name, value);
  std::size_t removed = 0;
  while (rest != e) {
    const char* next = detail::readField(rest, f);
    if (f.name == name) {
      ++removed;
    } else {
      tail.append(rest, next);
    }
    rest = next;
  }
  // From here on `name` and `value` are no longer read, so the storage they may view can be cut
  // and regrown.
  bytes_.resize(static_cast<std::size_t>(first - bytes_.data()));
  bytes_.append(tail);
  count_ -= removed;
}

void Header::del(std::string_view name) {
  const char* first = find(name);
  if (first == nullptr) return;
  // The fields behind the first one move forward over the removed ones.
  std::string copy;
  // The moves below would overwrite a name that lies in the storage while it is still being
  // compared.
  if (within(name, bytes_)) name = copy.assign(name);
  char* base = bytes_.data();
  char* w = base + (first - base);
  const char* r = w;
  const char* e = base + bytes_.size();
  std::size_t removed = 0;
  Field f;
  while (r != e) {
    const char* next = detail::readField(r, f);
    const auto len = static_cast<std::size_t>(next - r);
    if (f.name == name) {
      ++removed;
    } else {
      // Source and target overlap when the field is longer than the gap before it, so memcpy would
      // not do.
      if (w != r) std::memmove(w, r, len);
      w += len;
    }
    r = next;
  }
  bytes_.resize(static_cast<std::size_t>(w - base));
  count_ -= removed;
}

// An absent field and one with an empty value look alike here; `has` tells them apart.
std::string_view Header::get(std::string_view name) const {
  const char* at = find(name);
  if (at == nullptr) return {};
  Field f;
  detail::readField(at, f);
  return f.value;
}

std::vector<std::string_view> Header::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Field& f : fields()) {
    if (f.name == name) out.emplace_back(f.value);
  }
  return out;
}

void Header::append(Header&& other) {
  if (empty()) {
    // The swap hands over the storage without copying; the clear at the end then empties what
    // `other` received.
    bytes_.swap(other.bytes_);
    count_ = other.count_;
  } else {
    bytes_.append(other.bytes_);
    count_ += other.count_;
  }
  other.clear();
}

Header::Sorted::Sorted(const Header& h) : base_(h.bytes_.data()), count_(h.count_) {
  const char* p = base_;
  const char* e = base_ + h.bytes_.size();
  Field prev, cur;
  bool inOrder = true;
  for (bool first = true; p != e && inOrder; first = false) {
    p = detail::readField(p, cur);
    // Equal neighbours count as ordered, since repeated names keep arrival order anyway.
    inOrder = first || !(cur.name < prev.name);
    prev = cur;
  }
  if (inOrder) return;
  // The index holds 32-bit offsets into the storage, so larger ones would be cut off.
  if (h.bytes_.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("header fields beyond 4 GiB");
  }
  std::uint32_t* order = inline_;
  if (count_ > kInline) {
    many_.resize(count_);
    order = many_.data();
  }
  p = base_;
  for (std::size_t i = 0; i < count_; ++i) {
    order[i] = static_cast<std::uint32_t>(p - base_);
    p = detail::readField(p, cur);
  }
  // Ties go by place, which is arrival order: an unstable sort is stable here, and needs no room
  // beside the index.
  const char* base = base_;
  std::sort(order, order + count_, [base](std::uint32_t a, std::uint32_t b) {
    std::size_t na = 0, nb = 0;
    const char* pa = detail::readLength(base + a, na);
    const char* pb = detail::readLength(base + b, nb);
    const int c = std::string_view(pa, na).compare(std::string_view(pb, nb));
    return c < 0 || (c == 0 && a < b);
  });
  // Points into this object's own array or vector, so a memberwise copy would refer to the
  // source's index; copying is deleted.
  order_ = order;
}

void appendFieldValue(std::string& out, std::string_view value) {
  value = util::trim(value);
  if (value.find_first_of("\r\n") == std::string_view::npos) {
    out.append(value);
    return;
  }
  // A line break inside a value would end the field's line on the wire. Each byte gets its own
  // blank, so "a\r\nb" is written with two.
  for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

}  // namespace http
