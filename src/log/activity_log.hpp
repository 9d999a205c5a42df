#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace logging {

/// Level word of an activity line that is written only in verbose mode.
inline constexpr std::string_view kInfoLevel = "INFO: ";
/// Level word of an activity line that is always written.
inline constexpr std::string_view kWarnLevel = "WARN: ";

/// The text of one activity line without the date-time prefix: "[NNN] ", the level word, then
/// `format` with `values` filled in. NNN is the session number modulo 256, zero-padded to three
/// digits, so the printed number wraps while the session numbers keep counting. Control bytes
/// in the filled-in text are written as %XX, so one activity is one line.
std::string activityText(std::int64_t session, std::string_view level, std::string_view format,
                         std::initializer_list<std::string_view> values);

/// Writes one activity line, date-time prefix included, to the log in a single write.
void writeActivity(std::int64_t session, std::string_view level, std::string_view format,
                   std::initializer_list<std::string_view> values);

/// The proxy activity log: session numbers and the INFO and WARN lines that carry them. Shared by
/// every loop: the counter is atomic, and each line is one write.
class ActivityLog {
 public:
  /// Turns INFO lines on or off; set before serving.
  void setVerbose(bool on) { verbose_ = on; }
  bool verbose() const { return verbose_; }
  /// Takes the next session number (1 for the first request).
  std::int64_t nextSession() { return session_.fetch_add(1, std::memory_order_relaxed) + 1; }
  /// Writes an INFO line "[NNN] INFO: ..." when verbose is on.
  void info(std::int64_t session, std::string_view format,
            std::initializer_list<std::string_view> values) const {
    if (verbose_) writeActivity(session, kInfoLevel, format, values);
  }
  /// Writes a WARN line "[NNN] WARN: ...".
  void warn(std::int64_t session, std::string_view format,
            std::initializer_list<std::string_view> values) const {
    writeActivity(session, kWarnLevel, format, values);
  }

 private:
  std::atomic<std::int64_t> session_{0};
  bool verbose_ = false;
};

}  // namespace logging
