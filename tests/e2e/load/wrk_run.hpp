#pragma once

// What load tests share: their preconditions, running wrk and reading its report.

#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>

#include "support/nginx_fixture.hpp"
#include "support/private_net.hpp"
#include "support/process_stats.hpp"

namespace loadtest {

inline constexpr const char* kWrk = "/usr/bin/wrk";

/// Why a load test cannot run here ("" when it can). On success the calling process has moved into
/// a network namespace of its own.
inline std::string cannotRun() {
  if (testsupport::kSanitizedBuild) {
    return "a load test: its figures mean something in the Release build only";
  }
  if (::geteuid() != 0) return "network namespaces need root";
  if (!testsupport::Nginx::installed()) return "nginx is not installed";
  if (::access(kWrk, X_OK) != 0) return "wrk is not installed";
  return testsupport::enterPrivateNetwork();
}

/// Everything a shell command wrote to its standard output.
inline std::string output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

/// The number in `group` of the first match of `pattern` in `text`; 0 when it does not match.
inline long field(const std::string& text, const std::string& pattern, int group = 1) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? std::stol(m[group]) : 0;
}

/// What a wrk report says.
struct WrkFigures {
  long requests = 0;
  long non2xx = 0;        ///< answers with another status than 2xx or 3xx
  long socketErrors = 0;  ///< connect, read, write and timeout errors together
};

inline WrkFigures wrkFigures(const std::string& report) {
  WrkFigures f;
  f.requests = field(report, R"((\d+) requests in)");
  f.non2xx = field(report, R"(Non-2xx or 3xx responses: (\d+))");
  const std::string errors =
      R"(Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+))";
  for (int g = 1; g <= 4; ++g) f.socketErrors += field(report, errors, g);
  return f;
}

}  // namespace loadtest
