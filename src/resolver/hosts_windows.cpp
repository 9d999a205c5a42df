#include "resolver/hosts.hpp"

#include <cstdlib>

namespace resolver {

std::string systemHostsPath() {
  // SystemRoot is set in every Windows process; the usual folder stands in should it be missing.
  const char* root = std::getenv("SystemRoot");
  std::string path = root != nullptr && *root != '\0' ? root : "C:\\Windows";
  return path + "\\System32\\drivers\\etc\\hosts";
}

}  // namespace resolver
