#pragma once

#include <string_view>

namespace http {

/// The reason phrase of the 45-entry table, or "" for a code not in it.
std::string_view reasonPhrase(int code);

}  // namespace http
