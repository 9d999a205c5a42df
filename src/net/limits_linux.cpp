/*
 * Reports the soft descriptor limit, read anew on each call, so a limit raised earlier is seen.
 */
#include "net/limits.hpp"

#include <sys/resource.h>

#include <limits>

namespace net {

std::uint64_t openFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rl.rlim_cur);
}

}  // namespace net
