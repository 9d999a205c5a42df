#include <gtest/gtest.h>

#include "net/dial.hpp"
#include "tunnel/tunnel.hpp"

namespace {

using metrics::TunnelFailure;

// The errors as the dial functions give them, each with the reason the metrics count it under.
TEST(TunnelFailureOf, SortsDialErrorsByReason) {
  struct Case {
    const char* message;
    std::error_code code;
    TunnelFailure reason;
  };
  const Case kCases[] = {
      {"dial tcp 10.0.0.5:0->10.9.9.9:443: connect: Connection refused",
       asio::error::connection_refused, TunnelFailure::Refused},
      {"dial tcp 10.0.0.5:0->10.9.9.9:443: i/o timeout", std::make_error_code(std::errc::timed_out),
       TunnelFailure::Timeout},
      {"dial tcp 10.0.0.5:0->10.9.9.9:443: connect: Connection timed out", asio::error::timed_out,
       TunnelFailure::Timeout},
      {"lookup missing.test: no such host", {}, TunnelFailure::Dns},
      {"dial tcp missing.test:443: lookup missing.test: no such host", {}, TunnelFailure::Dns},
      {"lookup missing.test: Host not found", asio::error::host_not_found, TunnelFailure::Dns},
      {"lookup missing.test: socket: too many open files", asio::error::no_descriptors,
       TunnelFailure::Other},
      {"proxy refused connection: Forbidden", {}, TunnelFailure::Upstream},
      {"dial tcp 10.0.0.5:0->127.0.0.1:22: destination denied", net::destinationDenied(),
       TunnelFailure::Denied},
      {"dial tcp 10.0.0.5:0->10.0.0.5:3128: forwarding loop",
       std::make_error_code(std::errc::too_many_symbolic_link_levels), TunnelFailure::Denied},
      {"dial tcp 10.0.0.5:0->10.9.9.9:443: connect: Network is unreachable",
       asio::error::network_unreachable, TunnelFailure::Other},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(tunnel::tunnelFailureOf(util::Error{c.message, c.code}), c.reason);
  }
}

}  // namespace
