/*
 * Reads the process's own descriptor count and resident memory from Linux's /proc, and returns no
 * value when the file or directory cannot be opened or the memory figures do not parse.
 */
#include "metrics/process_figures.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>

namespace metrics {

std::optional<std::int64_t> openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  std::int64_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    // Skips the "." and ".." entries, which are not descriptors.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  // The directory being read holds one descriptor of its own.
  return n > 0 ? n - 1 : 0;
}

std::optional<std::int64_t> residentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return std::nullopt;
  long long size = 0;
  long long resident = 0;
  const int got = std::fscanf(f, "%lld %lld", &size, &resident);
  std::fclose(f);
  if (got != 2) return std::nullopt;
  // The kernel reports statm in pages, so 1000 resident pages of 4096 bytes give 4096000.
  return static_cast<std::int64_t>(resident) * ::sysconf(_SC_PAGESIZE);
}

}  // namespace metrics
