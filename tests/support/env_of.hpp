#pragma once

// An environment for code that reads its settings through a reader, as a table.

#include <map>
#include <string>
#include <utility>

#include "util/env.hpp"

namespace testsupport {

/// Reads `vars`; a name not among them reads as unset (empty).
inline util::EnvReader envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

}  // namespace testsupport
