#pragma once

#include <cstddef>
#include <string_view>

namespace http {

/// Most bytes of a body that sniffing looks at.
inline constexpr std::size_t kSniffLen = 512;

/// Content type of a body from its first (at most 512) bytes, by the sniffing
/// table.
std::string_view sniffContentType(std::string_view firstBytes);

}  // namespace http
