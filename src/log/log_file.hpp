#pragma once

// The access log's file as each platform opens it, and how the writer learns that the file was
// moved away. On Linux logrotate renames the file and sends SIGHUP; Windows has no such signal,
// so there the file is opened so that other programs may rename or delete it while it is open,
// and the writer looks now and then whether its path still names the file it holds.

#include <chrono>
#include <optional>
#include <string>
#include <system_error>

namespace logging {

/// Opens `path` for appending, creating it (mode 0644 where modes exist), so that other programs
/// may read, rename and delete it while it is open. Returns the descriptor, or -1 with `ec` set.
int openAppendFile(const std::string& path, std::error_code& ec);

/// Whether the file open as `fd` is no longer the file that `path` names: the path names another
/// file, names none, or the open file is marked for deletion. False when it cannot tell.
bool fileMovedAway(int fd, const std::string& path);

/// How often the access log's writer checks fileMovedAway by default: never on Linux (SIGHUP
/// asks for a reopen), once a second on Windows.
std::optional<std::chrono::milliseconds> defaultPathCheck();

}  // namespace logging
