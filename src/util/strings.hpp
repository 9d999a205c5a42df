#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace util {

/// Quotes a text the way Go's %q does: double quotes, backslash escapes for quotes, backslashes
/// and control bytes, \xNN for bytes that are not valid UTF-8.
std::string quote(std::string_view s);

/// ASCII lower-case copy.
std::string toLower(std::string_view s);

/// True when a and b are equal ignoring ASCII case.
bool equalFold(std::string_view a, std::string_view b);

/// Drops leading and trailing blanks, tabs, CR and LF.
std::string_view trim(std::string_view s);

/// True when `list`, split at commas and trimmed, holds `token` (ASCII case-insensitive).
bool hasToken(std::string_view list, std::string_view token);

/// The value of an ASCII hexadecimal digit (either case), or -1 for any other byte.
inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// Parses a non-negative decimal integer made of digits only; false on anything else or overflow.
bool parseDecimal(std::string_view s, std::uint64_t& out);

/// Formats an integer zero-padded to at least `width` digits (the %03d form).
std::string zeroPad(std::int64_t v, int width);

/// Fills the slots of a log or error format (%v, %s, %d, %q, %03d) in order with texts the caller
/// has already rendered; a slot without a text stays as it is.
std::string fill(std::string_view format, std::initializer_list<std::string_view> texts);

/// Renders an errno value as the operating system's message text.
std::string errnoText(int err);

}  // namespace util
