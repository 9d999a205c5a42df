/*
 * Implements the platform layer with POSIX and glibc calls. Failures come back as return values;
 * lastSystemError reads errno, so it must run before another call overwrites it.
 */
#include "util/system.hpp"

#include <execinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "util/strings.hpp"

namespace util {

std::tm utcParts(std::time_t t) {
  // The _r form fills this local object instead of a static buffer shared between threads.
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return tm;
}

std::tm localParts(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

long writeSomeFd(int fd, std::string_view data) {
  for (;;) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    // Only an interrupted write is repeated; a short count goes back to writeAllFd, which sends
    // the rest.
    if (n >= 0 || errno != EINTR) return n;
  }
}

std::error_code lastSystemError() { return systemError(errno); }

std::error_code systemError(int code) { return std::error_code(code, std::system_category()); }

void closeFd(int fd) { ::close(fd); }

std::optional<FileStamp> fileStamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Seconds and nanoseconds merge into one count: 2 s and 5 ns give 2000000005, so edits within
  // one second can still differ.
  return FileStamp{static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                   static_cast<std::int64_t>(st.st_size)};
}

std::string stackTrace(int maxFrames) {
  std::vector<void*> frames(static_cast<std::size_t>(std::max(maxFrames, 0)));
  const int n = ::backtrace(frames.data(), maxFrames);
  std::string trace;
  char** symbols = ::backtrace_symbols(frames.data(), n);
  // backtrace_symbols returns null when it cannot allocate; the trace is then empty.
  for (int i = 0; i < n && symbols != nullptr; ++i) {
    trace += symbols[i];
    trace += '\n';
  }
  // The array and its strings are one allocation, so a single free releases both.
  std::free(symbols);
  return trace;
}

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
  return msg;
}

}  // namespace util
