#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "net/asio.hpp"
#include "net/endpoint.hpp"
#include "util/result.hpp"

namespace net {

/// Binds and listens on a listen-address text ("host:port"; an empty host means every local
/// address; an empty text means port 80 on every local address). Resolves a host name once, at
/// start-up. Errors read like "listen tcp 127.0.0.1:8080: bind: Address already in use".
util::Result<tcp::acceptor> listen(const asio::any_io_executor& ex, std::string_view addr);

/// The same listening socket as `first` for another event loop (a duplicate of its descriptor),
/// so that each loop accepts for itself and keeps what it accepts. Nothing is bound anew: no other
/// socket can join the listen address this way.
util::Result<tcp::acceptor> listenAlso(tcp::acceptor& first, const asio::any_io_executor& ex);

/// Called with each accepted connection, on the acceptor's event loop.
using AcceptFunc = std::function<void(tcp::socket)>;

/// Called with each temporary accept failure, on the acceptor's event loop.
using AcceptErrorFunc = std::function<void(const asio::error_code&)>;

/// How many connections one wake of an accept loop takes at most when the process runs `loops`
/// event loops. When one loop accepts for the whole process, every connection already waiting,
/// up to 64: a burst of clients then costs one wait instead of one per connection (under Wine, a
/// wait on a listening socket that still has connections queued keeps its server busy until the
/// program takes the next one). With several loops on duplicates of one listening socket, one,
/// so that the loops share the connections.
std::size_t acceptBatch(unsigned loops);

/// Accepts connections until accepting fails for good, handing each to `onAccept` at once.
/// After each wait it takes up to `atOnce` - 1 more that are already waiting, without waiting;
/// the first of those that fails (none left, or a failure the next wait meets again) ends the
/// batch. Temporary failures of the wait (out of descriptors, aborted handshakes) are handed to
/// `onError` (when given), logged as "http: Accept error: %v; retrying in %v" and retried after
/// 5 ms, doubling, at most 1 s. Returns the error that ended accepting; the acceptor is then
/// closed. Every connection is served on the acceptor's event loop.
asio::awaitable<util::Error> acceptLoop(tcp::acceptor& acceptor, AcceptFunc onAccept,
                                        AcceptErrorFunc onError = {}, std::size_t atOnce = 1);

}  // namespace net
