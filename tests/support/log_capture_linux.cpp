/*
 * Keeps the log in an anonymous memory file that receives the writer's output while the capture
 * lives.
 */
#include "support/log_capture.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>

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
    // Reading at an explicit offset leaves the file position alone, so it cannot shift where the
    // writer's next line lands.
    const ssize_t n = ::pread(fd_, buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

}  // namespace testsupport
