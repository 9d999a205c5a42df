/*
 * Holds the text helpers for quoting, ASCII case folding, list search, number parsing and message
 * formatting. They keep no state and compare bytes without regard to locale. quote relies on
 * utf8Length to tell whole characters from stray bytes, and hasToken is built from trim and
 * equalFold.
 */
#include "util/strings.hpp"

#include <cstring>

namespace util {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not valid UTF-8.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n;
  std::uint32_t cp;
  if (b < 0x80) return 1;
  // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 starts with 0x03 and becomes 0xE9.
    cp = (cp << 6) | (c & 0x3F);
  }
  // Rejects what the lead byte alone cannot rule out: overlong forms such as E0 80 80, surrogates,
  // and values above 0x10FFFF. Two-byte forms need no check, since a lead of C2 or more already
  // gives at least 0x80.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t n = utf8Length(s, i);
      // Just one byte is escaped before scanning resumes, so a valid character right after a
      // broken one is still kept.
      if (n == 0) {
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

// Bytes from 0x80 up stay untouched, so UTF-8 text survives.
std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The result points into the caller's text and is valid only as long as that text is.
std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    // Without a comma, npos makes substr take the whole remainder, so the last item is tested
    // before the loop ends.
    auto part = trim(list.substr(0, comma));
    if (equalFold(part, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool parseDecimal(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as the product could wrap. With v = 1844674407370955161, a next
    // digit 5 still fits and gives UINT64_MAX, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  // `out` is written on success only; after a failure the caller's value is unchanged.
  out = v;
  return true;
}

// The width counts digits, not the sign: -5 with width 3 gives "-005".
std::string zeroPad(std::int64_t v, int width) {
  std::string digits = std::to_string(v < 0 ? -v : v);
  std::string out = v < 0 ? "-" : "";
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  return out + digits;
}

std::string fill(std::string_view format, std::initializer_list<std::string_view> texts) {
  std::string out;
  out.reserve(format.size() + 32);
  auto next = texts.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && next != texts.end() && i + 1 < format.size()) {
      std::size_t j = i + 1;
      while (j < format.size() && format[j] >= '0' && format[j] <= '9') ++j;
      // Digits between '%' and the letter are skipped, not applied: "%03d" takes its text as
      // given, so padding is done beforehand with zeroPad. A '%' before any other letter is copied
      // and uses up no text.
      if (j < format.size() && std::string_view("vsdq").find(format[j]) != std::string_view::npos) {
        out.append(*next++);
        // Continues after the slot's letter in the format; inserted text is never scanned, so a
        // '%' inside it cannot take the next text.
        i = j;
        continue;
      }
    }
    out.push_back(format[i]);
  }
  return out;
}

}  // namespace util
