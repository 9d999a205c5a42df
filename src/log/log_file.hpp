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

/// Opens `path` anew in place of the file open as `fd`: on success `fd` is the new descriptor and
/// the old one is closed; on failure `ec` says why and `fd` stays as it was, except where the old
/// file was deleted and its name stays taken until it is closed (Windows, without POSIX delete
/// semantics): that one is closed first, and after a failure `fd` is -1 (writes are lost until a
/// later reopen succeeds).
bool reopenAppendFile(int& fd, const std::string& path, std::error_code& ec);

/// Whether the file open as `fd` is no longer the file that `path` names: the path names another
/// file, names none, or the open file is marked for deletion; also when `fd` is -1. False when it
/// cannot tell.
bool fileMovedAway(int fd, const std::string& path);

/// How often the access log's writer checks fileMovedAway by default: never on Linux (SIGHUP
/// asks for a reopen), once a second on Windows.
std::optional<std::chrono::milliseconds> defaultPathCheck();

}  // namespace logging
