#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace testsupport {

/// What one curl run gave.
struct CurlRun {
  int status = -1;
  std::string output;  ///< standard output and error
};

/// Runs curl through the proxy at 127.0.0.1:`proxyPort` with `args` (already shell-quoted), with
/// a 30-second limit; proxy settings of the environment are cleared so that only -x counts.
inline CurlRun curlThrough(unsigned short proxyPort, const std::string& args) {
  const std::string cmd =
      "env -u NO_PROXY -u no_proxy -u http_proxy -u HTTP_PROXY -u https_proxy -u HTTPS_PROXY "
      "curl -sS --max-time 30 -x http://127.0.0.1:" +
      std::to_string(proxyPort) + " " + args + " 2>&1";
  CurlRun r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace testsupport
