#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace proxy {

/// Level word of an activity line that is written only in verbose mode.
inline constexpr std::string_view kInfoLevel = "INFO: ";
/// Level word of an activity line that is always written.
inline constexpr std::string_view kWarnLevel = "WARN: ";

/// The text of one activity line without the date-time prefix: "[NNN] ", the level word, then
/// `format` with `values` filled in. NNN is the session number modulo 256, zero-padded to three
/// digits, so the printed number wraps while the session numbers keep counting.
std::string activityText(std::int64_t session, std::string_view level, std::string_view format,
                         std::initializer_list<std::string_view> values);

/// Writes one activity line, date-time prefix included, to the log in a single write.
void writeActivity(std::int64_t session, std::string_view level, std::string_view format,
                   std::initializer_list<std::string_view> values);

}  // namespace proxy
