#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

/// Sends the process's log lines to an in-memory file while alive; standard error again after.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  /// Everything logged so far.
  std::string text() const;
  /// The lines logged so far, each without its date-time prefix and line feed.
  std::vector<std::string> lines() const;
  /// Waits until a line containing `needle` was logged; false after `timeout`.
  bool waitFor(std::string_view needle,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  int fd_ = -1;
  std::string path_;  // where a file stands in for the in-memory one, if anywhere
};

}  // namespace testsupport
