#include "log/writer.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

namespace logging {
namespace {

std::atomic<int> gFd{STDERR_FILENO};

}  // namespace

std::string timePrefix() {
  // localtime_r is cheap but not free; a connection-heavy log reuses the text within a second.
  thread_local std::time_t lastSecond = -1;
  thread_local char text[32];
  std::time_t now = std::time(nullptr);
  if (now != lastSecond) {
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &tm);
    lastSecond = now;
  }
  return text;
}

void writeLine(std::string_view text) {
  std::string line = timePrefix();
  line.reserve(line.size() + text.size() + 1);
  line.append(text);
  if (line.back() != '\n') line.push_back('\n');
  int fd = gFd.load(std::memory_order_relaxed);
  const char* p = line.data();
  std::size_t left = line.size();
  // One write for the whole line; the loop only matters for a pipe that takes it in parts.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void setOutputFd(int fd) { gFd.store(fd, std::memory_order_relaxed); }

}  // namespace logging
