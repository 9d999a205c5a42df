#include "support/log_capture.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "log/writer.hpp"

namespace testsupport {

LogCapture::LogCapture() {
  fd_ = ::memfd_create("tamsel-log", 0);
  if (fd_ < 0) throw std::runtime_error("memfd_create failed");
  logging::setOutputFd(fd_);
}

LogCapture::~LogCapture() {
  logging::setOutputFd(2);
  ::close(fd_);
}

std::string LogCapture::text() const {
  std::string out;
  char buf[8192];
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd_, buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

std::vector<std::string> LogCapture::lines() const {
  // Every line starts with "YYYY/MM/DD HH:MM:SS ", 20 bytes.
  constexpr std::size_t kPrefix = 20;
  std::vector<std::string> out;
  const std::string all = text();
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(start, end - start);
    out.push_back(line.size() >= kPrefix ? line.substr(kPrefix) : line);
    start = end + 1;
  }
  return out;
}

bool LogCapture::waitFor(std::string_view needle, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (text().find(needle) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace testsupport
