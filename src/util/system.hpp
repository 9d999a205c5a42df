#pragma once

// What the C library offers differently on each platform: broken-down times, writing to a
// descriptor, and a file's modification stamp. One implementation file per platform; system.cpp
// holds what they share.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace util {

/// The descriptor of standard error.
inline constexpr int kStderrFd = 2;

/// The calendar parts of `t` in UTC.
std::tm utcParts(std::time_t t);

/// The calendar parts of `t` in the machine's local time zone.
std::tm localParts(std::time_t t);

/// Writes all of `data` to the descriptor `fd`, retrying after interruptions and short writes;
/// false when the descriptor failed (what was left is lost).
bool writeAllFd(int fd, std::string_view data);
/// Writes some of `data` to the descriptor `fd`, retrying after interruptions: the count written,
/// or below 0 when the descriptor failed (this platform's part of writeAllFd).
long writeSomeFd(int fd, std::string_view data);

/// Closes the descriptor `fd`.
void closeFd(int fd);

/// The error the last failed system call left in this thread (errno on Linux, GetLastError on
/// Windows), with the system's own message text.
std::error_code lastSystemError();

/// A system error number of this platform (errno on Linux, a Windows error code on Windows) as an
/// error code with the system's own message text.
std::error_code systemError(int code);

/// The calling thread's stack, at most `maxFrames` frames, one line per frame: the symbol where
/// the system can name it (Linux), the code address otherwise (Windows).
std::string stackTrace(int maxFrames);

/// When and how large a file was last written, to notice an edit without reading the file.
struct FileStamp {
  std::int64_t modified = 0;  ///< modification time, in the platform's own steps (only compared)
  std::int64_t size = 0;
  bool operator==(const FileStamp&) const = default;
};

/// The stamp of the file at `path` (one stat), or nothing when it cannot be found.
std::optional<FileStamp> fileStamp(const std::string& path);

}  // namespace util
