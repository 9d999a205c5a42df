#include "support/log_capture.hpp"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "log/writer.hpp"

namespace testsupport {
namespace {

// A file of its own in the temporary folder, removed with the capture. The writer appends through
// one descriptor and the reader opens the file anew, so neither moves the other's offset.
std::string uniquePath() {
  std::random_device rd;
  return (std::filesystem::temp_directory_path() /
          ("tamsel-log-" + std::to_string(rd()) + "-" + std::to_string(rd()) + ".txt"))
      .string();
}

}  // namespace

LogCapture::LogCapture() {
  path_ = uniquePath();
  fd_ = ::_open(path_.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_APPEND | _O_BINARY,
                _S_IREAD | _S_IWRITE);
  if (fd_ < 0) throw std::runtime_error("cannot open " + path_);
  logging::setOutputFd(fd_);
}

LogCapture::~LogCapture() {
  logging::setOutputFd(2);
  ::_close(fd_);
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

std::string LogCapture::text() const {
  std::ifstream in(path_, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace testsupport
