#pragma once

#include <string>

#include "support/shell.hpp"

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
  auto run = shell(cmd);
  return CurlRun{run.status, std::move(run.output)};
}

}  // namespace testsupport
