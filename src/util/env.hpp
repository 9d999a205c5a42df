#pragma once

#include <functional>
#include <string>
#include <vector>

namespace util {

/// Reads one environment variable by name; an unset variable reads as empty. Tests pass their own.
using EnvReader = std::function<std::string(const std::string& name)>;

/// The reader of the process's own environment.
EnvReader processEnv();

/// The names of the variables in the process's environment, in the order the system keeps them.
/// One implementation file per platform.
std::vector<std::string> processEnvNames();

}  // namespace util
