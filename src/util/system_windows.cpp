#include "util/system.hpp"

#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "util/strings.hpp"

namespace util {
namespace {

// Windows' error numbers with the texts the system gives them (the C library's category would
// read them as errno values).
class WindowsErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "windows"; }
  std::string message(int code) const override {
    char* text = nullptr;
    const DWORD n = ::FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
        reinterpret_cast<LPSTR>(&text), 0, nullptr);
    std::string out = n > 0 && text != nullptr ? std::string(text, n) : std::string();
    if (text != nullptr) ::LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) {
      out.pop_back();
    }
    if (out.empty()) out = "Windows error " + std::to_string(code);
    return out;
  }
};

}  // namespace

std::error_code lastSystemError() { return systemError(static_cast<int>(::GetLastError())); }

std::error_code systemError(int code) {
  static const WindowsErrorCategory category;
  return std::error_code(code, category);
}

std::tm utcParts(std::time_t t) {
  std::tm tm{};
  ::gmtime_s(&tm, &t);
  return tm;
}

std::tm localParts(std::time_t t) {
  std::tm tm{};
  ::localtime_s(&tm, &t);
  return tm;
}

long writeSomeFd(int fd, std::string_view data) {
  // The C library treats a bad descriptor as a programming error and may end the process.
  if (fd < 0) return -1;
  // The C library's write takes an unsigned int count.
  const auto chunk =
      static_cast<unsigned>(std::min<std::size_t>(data.size(), std::numeric_limits<int>::max()));
  for (;;) {
    const int n = ::_write(fd, data.data(), chunk);
    if (n >= 0 || errno != EINTR) return n;
  }
}

void closeFd(int fd) { ::_close(fd); }

std::optional<FileStamp> fileStamp(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  // FILETIME counts 100 ns steps since 1601; stamps are only compared with each other.
  const auto ticks = (static_cast<std::int64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                     data.ftLastWriteTime.dwLowDateTime;
  const auto size = (static_cast<std::int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return FileStamp{ticks, size};
}

std::string stackTrace(int maxFrames) {
  std::vector<void*> frames(static_cast<std::size_t>(std::max(maxFrames, 0)));
  const USHORT n =
      ::CaptureStackBackTrace(0, static_cast<DWORD>(frames.size()), frames.data(), nullptr);
  std::string trace;
  char line[32];
  for (USHORT i = 0; i < n; ++i) {
    std::snprintf(line, sizeof line, "%p\n", frames[i]);
    trace += line;
  }
  return trace;
}

std::string errnoText(int err) {
  char buf[256] = {};
  if (::strerror_s(buf, sizeof buf, err) != 0) return "errno " + std::to_string(err);
  return buf;
}

}  // namespace util
