#pragma once

#include <functional>
#include <string>

namespace util {

/// Reads one environment variable by name; an unset variable reads as empty. Tests pass their own.
using EnvReader = std::function<std::string(const std::string& name)>;

/// The reader of the process's own environment.
EnvReader processEnv();

}  // namespace util
