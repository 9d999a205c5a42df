/*
 * Walks the null-terminated environ array and cuts each entry at its first '='; an entry without
 * one is kept whole.
 */
#include <unistd.h>

#include "util/env.hpp"

namespace util {

std::vector<std::string> processEnvNames() {
  std::vector<std::string> names;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    names.emplace_back(entry.substr(0, entry.find('=')));
  }
  return names;
}

}  // namespace util
