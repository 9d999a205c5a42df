#include "log/writer.hpp"

#include <algorithm>
#include <atomic>
#include <ctime>

#include "util/system.hpp"

namespace logging {
namespace {

std::atomic<int> gFd{util::kStderrFd};

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

void appendControlsEscaped(std::string& out, std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (isControl(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += ch;
    }
  }
}

}  // namespace

std::string escapeControls(std::string_view text) {
  if (std::none_of(text.begin(), text.end(),
                   [](char c) { return isControl(static_cast<unsigned char>(c)); })) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size() + 16);
  appendControlsEscaped(out, text);
  return out;
}

std::string timePrefix() {
  // The local time is cheap but not free; a connection-heavy log reuses the text within a second.
  thread_local std::time_t lastSecond = -1;
  thread_local char text[32];
  std::time_t now = std::time(nullptr);
  if (now != lastSecond) {
    const std::tm tm = util::localParts(now);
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
  // One write for the whole line; writeAllFd loops only for a pipe that takes it in parts.
  util::writeAllFd(gFd.load(std::memory_order_relaxed), line);
}

void setOutputFd(int fd) { gFd.store(fd, std::memory_order_relaxed); }

}  // namespace logging
