#pragma once

// The process's own figures for the metrics, read from the platform: how many descriptors it
// holds and how much memory is resident.

#include <cstdint>
#include <optional>

namespace metrics {

/// Descriptors open now (Linux: the entries of /proc/self/fd; Windows: the process's handle
/// count); absent when the platform does not tell.
std::optional<std::int64_t> openDescriptors();

/// Resident memory in bytes (Linux: /proc/self/statm; Windows: the working set); absent when the
/// platform does not tell.
std::optional<std::int64_t> residentBytes();

}  // namespace metrics
