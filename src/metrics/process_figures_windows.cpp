#include "metrics/process_figures.hpp"

// The K32 forms live in kernel32: no psapi library needed.
#define PSAPI_VERSION 2
#include <windows.h>
// psapi.h needs the types of windows.h first.
#include <psapi.h>

namespace metrics {

std::optional<std::int64_t> openDescriptors() {
  DWORD handles = 0;
  if (!::GetProcessHandleCount(::GetCurrentProcess(), &handles)) return std::nullopt;
  return static_cast<std::int64_t>(handles);
}

std::optional<std::int64_t> residentBytes() {
  PROCESS_MEMORY_COUNTERS pmc{};
  pmc.cb = sizeof(pmc);
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &pmc, sizeof(pmc))) return std::nullopt;
  return static_cast<std::int64_t>(pmc.WorkingSetSize);
}

}  // namespace metrics
