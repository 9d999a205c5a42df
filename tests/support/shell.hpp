#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace testsupport {

/// What one shell command gave.
struct ShellRun {
  int status = -1;     ///< exit status; -1 when it could not run or was killed
  std::string output;  ///< its standard output (redirect standard error in `cmd` to see it too)
};

/// Runs `cmd` with /bin/sh and collects its standard output.
inline ShellRun shell(const std::string& cmd) {
  ShellRun r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

/// Whether this process may execute `path`.
inline bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

}  // namespace testsupport
