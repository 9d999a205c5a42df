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
/// version", "invalid method ...", "invalid request target ...", "malformed
/// MIME header line: ...", "invalid header field name ...", "invalid header
/// field value for ...", "unsupported transfer encoding ...", "too many
/// transfer encodings ...", "bad Content-Length ...", "conflicting
/// Content-Length ...", "body declared for HEAD"). The method and names must be
/// tokens, the target and values free of control bytes (tab allowed in values);
/// chunked is the only transfer coding. Applies canonical names, continuation
/// lines, Host -> host text, the Pragma rule, Transfer-Encoding /
/// Content-Length framing and the close flag, which a body declared both ways
/// also sets.
util::Result<Request> parseRequestHead(std::string_view head);

/// Parses a complete response head; `requestMethod` decides the HEAD rule;
/// 1xx/204/304 have empty bodies; neither length nor chunking -> UntilClose and
/// close = true. NUL and CR in values become blanks; a name that is empty or
/// holds a control byte fails. Errors read "malformed HTTP response ...",
/// "malformed HTTP version ...", "malformed HTTP status code ..." and the field
/// and framing texts of parseRequestHead.
util::Result<ResponseHead> parseResponseHead(std::string_view head, std::string_view requestMethod);

/// True for an informational answer that the final answer follows: every 1xx
/// but 101, which ends HTTP on its connection.
bool isInterimStatus(int status);

}  // namespace http
