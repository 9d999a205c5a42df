#pragma once

#include <string>
#include <string_view>

namespace logging {

/// The local date-time prefix of every log line: "YYYY/MM/DD HH:MM:SS ".
std::string timePrefix();

/// Writes the date-time prefix, `text` and a line feed (unless `text` already ends in one) to the
/// log destination in a single write(2), so lines from concurrent writers never interleave.
void writeLine(std::string_view text);

/// `text` with every control byte (below 0x20, and DEL) written as %XX, for a log line that
/// carries bytes from clients or origins: they can never start a line of their own.
std::string escapeControls(std::string_view text);

/// Sends every later line to `fd` instead of standard error; tests use it to capture the log.
void setOutputFd(int fd);

}  // namespace logging
