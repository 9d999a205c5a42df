#pragma once

// The metrics as Prometheus' text format (version 0.0.4): each family with its HELP and TYPE
// lines, then its series. Written here rather than with a client library, because such libraries
// count through shared atomics; the proxy counts per thread and only formats the sums.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/counters.hpp"

namespace metrics {

/// The content type of the text format.
inline constexpr std::string_view kTextFormatType = "text/plain; version=0.0.4; charset=utf-8";

/// Figures read from their owners at scrape time rather than counted.
struct Readings {
  /// The DNS servers in the order they are asked (their index is the counters' server slot).
  std::vector<std::string> dnsServers;
  /// Names in the address cache.
  std::int64_t cacheEntries = 0;
  /// Idle origin connections kept for reuse.
  std::int64_t originIdle = 0;
  /// Access-log lines dropped because the writer could not keep up.
  std::int64_t accessLogDropped = 0;
  /// The process's open descriptors (handles on Windows); absent when unknown.
  std::optional<std::int64_t> openDescriptors;
  /// The process's resident memory in bytes; absent when unknown.
  std::optional<std::int64_t> residentBytes;
};

/// The whole exposition: every family, every series (zeros included, so that rates start at the
/// first scrape), and a line feed after the last line.
std::string render(const Snapshot& counts, const Readings& readings);

/// `text` with backslash, double quote and line feed escaped for a label value.
std::string escapeLabel(std::string_view text);

}  // namespace metrics
