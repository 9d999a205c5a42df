#pragma once

#include <string_view>

namespace metrics {

/// The status page: one self-contained HTML document (its style and script inline, nothing
/// loaded from elsewhere) that reads /metrics every few seconds and shows the figures for a
/// person, in place.
extern const std::string_view kStatusPage;

}  // namespace metrics
