/*
 * Opens the log with POSIX calls and detects a rename or removal by comparing device and inode
 * numbers.
 */
#include "log/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace logging {

int openAppendFile(const std::string& path, std::error_code& ec) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) ec = std::error_code(errno, std::system_category());
  return fd;
}

bool reopenAppendFile(int& fd, const std::string& path, std::error_code& ec) {
  // Opening before closing keeps the old descriptor usable when this fails.
  const int fresh = openAppendFile(path, ec);
  if (fresh < 0) return false;
  if (fd >= 0) ::close(fd);
  fd = fresh;
  return true;
}

bool fileMovedAway(int fd, const std::string& path) {
  if (fd < 0) return true;
  struct stat open {};
  if (::fstat(fd, &open) != 0) return false;
  struct stat named {};
  // Other errors, such as EACCES, don't show that the name is gone, so they give false.
  if (::stat(path.c_str(), &named) != 0) return errno == ENOENT || errno == ENOTDIR;
  // Inode numbers are unique only within one device.
  return open.st_dev != named.st_dev || open.st_ino != named.st_ino;
}

std::optional<std::chrono::milliseconds> defaultPathCheck() { return std::nullopt; }

}  // namespace logging
