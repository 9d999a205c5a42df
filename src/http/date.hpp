#pragma once

#include <ctime>
#include <string>

namespace http {

/// RFC 1123 date in GMT, e.g. "Tue, 15 Dec 2026 16:52:24 GMT".
std::string httpDate(std::time_t t);

}  // namespace http
