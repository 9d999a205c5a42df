/*
 * Splits and searches the captured log on top of text(), which is read afresh for each look, so no
 * position is kept between calls.
 */
#include "support/log_capture.hpp"

#include <stdexcept>
#include <thread>

namespace testsupport {

std::vector<std::string> LogCapture::lines() const {
  // Every line starts with "YYYY/MM/DD HH:MM:SS ", 20 bytes.
  constexpr std::size_t kPrefix = 20;
  std::vector<std::string> out;
  const std::string all = text();
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\n', start);
    // A last line without its line feed still counts; start then passes the size and ends the
    // loop.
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
    // Searching before checking the clock means a zero timeout still looks once.
    if (text().find(needle) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace testsupport
