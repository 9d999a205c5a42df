#pragma once

// The text of a system error as this proxy writes it into log lines and answers.

#include <string>
#include <system_error>

namespace util {

/// The message of `ec`. On Linux the C library's own text. On Windows the socket and file errors
/// that both platforms have read as they do on Linux ("Address already in use", "Connection
/// refused", "No such file or directory"...), so that a log line or an error answer reads the
/// same on both and does not depend on the system's language; other errors keep the system's text.
std::string errorText(const std::error_code& ec);

}  // namespace util
