#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "net/asio.hpp"
#include "net/stream.hpp"

namespace tunnel {

/// How long a tunnel whose one direction has ended waits for a byte in the other.
inline constexpr std::chrono::milliseconds kHalfClosedIdle = std::chrono::seconds(60);

/// The text that tells a tunnel closed by its idle bound.
inline constexpr std::string_view kTunnelIdle = "tunnel idle: no byte moved within the time-out";

/// Bounds of a tunnel's silence.
struct RelayOptions {
  /// How long a tunnel whose one direction has ended waits for a byte in the other.
  std::chrono::milliseconds halfClosedIdle = kHalfClosedIdle;
  /// A tunnel in which neither direction moved a byte for this long is closed; zero: no bound.
  std::chrono::milliseconds idle{0};
};

/// How a tunnel ended.
struct RelayOutcome {
  std::optional<std::string> error;  ///< the error that ended it, if any
  bool idle = false;                 ///< closed by the idle bound
  std::uint64_t fromClient = 0;      ///< bytes that reached the target (early bytes included)
  std::uint64_t toClient = 0;        ///< bytes that reached the client
};

/// Relays bytes both ways between a tunnel's client and target connections until both directions
/// have ended, then closes both. `early` (bytes the client sent behind its CONNECT head) goes to
/// the target first. The end of one direction's stream is passed on as a half-close; a read or
/// write error in either direction closes both connections at once. Once one direction has
/// ended, the tunnel ends when the other moves no byte for `options.halfClosedIdle`; with
/// `options.idle` zero, an open tunnel has no time limit. Both sockets must run on the calling
/// coroutine's event loop. Tells how the tunnel ended.
asio::awaitable<RelayOutcome> relayTunnel(net::tcp::socket client, std::string early,
                                          net::tcp::socket target, RelayOptions options);

/// The same for a target that is a stream (TLS to an upstream), copied through user space: the
/// end of the target's stream (its close_notify) is passed on as the client's half-close, and the
/// client's half-close as the end of the target's (close_notify). A buffer exists only while
/// bytes move.
asio::awaitable<RelayOutcome> relayStreamTunnel(net::tcp::socket client, std::string early,
                                                std::unique_ptr<net::Stream> target,
                                                RelayOptions options);

}  // namespace tunnel
