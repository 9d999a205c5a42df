#include <windows.h>

#include "util/env.hpp"

namespace util {

std::vector<std::string> processEnvNames() {
  std::vector<std::string> names;
  char* block = ::GetEnvironmentStringsA();
  if (block == nullptr) return names;
  // "NAME=VALUE\0NAME=VALUE\0\0"; the system's own entries for drive folders start with '='.
  for (const char* e = block; *e != '\0';) {
    const std::string_view entry(e);
    const auto eq = entry.find('=', 1);
    names.emplace_back(entry.substr(0, eq));
    e += entry.size() + 1;
  }
  ::FreeEnvironmentStringsA(block);
  return names;
}

}  // namespace util
