#pragma once

#include <string>
#include <string_view>

namespace logging {

/// The local date-time prefix of every log line: "YYYY/MM/DD HH:MM:SS ".
std::string timePrefix();

/// Writes the date-time prefix, `text` and a line feed (unless `text` already ends in one) to the
/// log destination in a single write(2), so lines from concurrent writers never interleave. Every
/// other control byte of `text` (a line feed or carriage return inside it, a tab, an escape, DEL)
/// is written as %XX, so that bytes from clients and origins can never start a line of their own.
void writeLine(std::string_view text);

/// Sends every later line to `fd` instead of standard error; tests use it to capture the log.
void setOutputFd(int fd);

}  // namespace logging
