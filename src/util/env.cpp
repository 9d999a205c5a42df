/*
 * Wraps std::getenv, whose null for an unset variable becomes an empty string.
 */
#include "util/env.hpp"

#include <cstdlib>

namespace util {

EnvReader processEnv() {
  return [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v ? std::string(v) : std::string();
  };
}

}  // namespace util
