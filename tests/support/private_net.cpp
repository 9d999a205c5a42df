#include "support/private_net.hpp"

#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace testsupport {

std::string enterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) {
    return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  }
  if (sh("ip link set lo up") != 0) return "ip link set lo up failed";
  return "";
}

int sh(const std::string& command) {
  int st = std::system(command.c_str());
  return st == -1 ? -1 : WEXITSTATUS(st);
}

}  // namespace testsupport
