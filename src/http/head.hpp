#pragma once

#include <cstddef>
#include <string_view>

#include "http/message.hpp"
#include "util/result.hpp"

namespace http {

/// Most bytes a message head may take, request line and empty line included.
inline constexpr std::size_t kMaxHeadBytes = 1048576 + 4096;

/// Finds the end of a message head (the empty line; CR before LF optional) in
/// buf. `scanned` keeps how far earlier calls looked, so each byte is examined
/// once across calls (start it at 0 for each head, and shift it with the buffer
/// when the buffer's front moves). Returns the head's length including the
/// empty line, or 0 while incomplete. An empty first line ends a head at once.
std::size_t findHeadEnd(std::string_view buf, std::size_t& scanned);

/// Parses a complete request head (request line + fields + empty line); the
/// error message is the failure text ("malformed HTTP request", "malformed HTTP
/// version", "malformed MIME header line:
/// ...", "unsupported transfer encoding ...", "too many transfer encodings
/// ...", "bad Content-Length ..."). Applies canonical names, continuation
/// lines, Host -> host text, the Pragma rule, Transfer-Encoding /
/// Content-Length framing and the close flag.
util::Result<Request> parseRequestHead(std::string_view head);

/// Parses a complete response head; `requestMethod` decides the HEAD rule;
/// 1xx/204/304 have empty bodies; neither length nor chunking -> UntilClose and
/// close = true. Errors read "malformed HTTP response ...", "malformed HTTP
/// version ...", "malformed HTTP status code ..." and the field and framing
/// texts of parseRequestHead.
util::Result<ResponseHead> parseResponseHead(std::string_view head, std::string_view requestMethod);

}  // namespace http
