#include "util/system.hpp"

namespace util {

bool writeAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    const long n = writeSomeFd(fd, data);
    if (n <= 0) return false;  // failed, or no progress: the descriptor takes nothing more
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace util
