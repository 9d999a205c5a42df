#pragma once

// Moving bytes from one socket to another through a pipe inside the kernel (splice(2)), without
// copying them through user space. Windows has no such copy: there no pipe can be taken and
// every call reports `unsupported`, so callers copy through a buffer of their own.

#include <cstddef>

#include "net/asio.hpp"

namespace net {

/// A pipe used as splice's in-kernel buffer.
struct Pipe {
  int r = -1, w = -1;
};

/// Takes a pipe from this thread's spare ones, or makes one; false when none can be made (out of
/// descriptors).
bool takePipe(Pipe& p);
/// Gives a pipe back: an empty one is kept for reuse (a few per thread), one that still holds
/// bytes is closed.
void givePipe(Pipe p, bool empty);

/// What one spliceChunk did.
struct SpliceResult {
  std::size_t moved = 0;        ///< bytes that reached the destination
  bool ended = false;           ///< the source's stream ended before a byte came
  bool drained = false;         ///< the source had nothing to read (when not waiting for it)
  bool unsupported = false;     ///< splice cannot serve these sockets; nothing was taken
  asio::error_code readError;   ///< reading the source failed; nothing was taken
  asio::error_code writeError;  ///< writing the destination failed; taken bytes are lost
};

/// Moves what `from` has now, at most `max` bytes, into the pipe `p`, without waiting: the bytes
/// taken (0 with no error: the source's stream ended). Fails with would_block when `from` has
/// nothing to read, operation_not_supported when splice cannot serve the socket (nothing taken),
/// or the read error.
std::size_t spliceIn(tcp::socket& from, Pipe& p, std::size_t max, asio::error_code& ec);
/// Moves at most `max` bytes that the pipe `p` holds on to `to`, without waiting: the bytes
/// written. Fails with would_block when `to` takes nothing now, or the write error.
std::size_t spliceOut(Pipe& p, tcp::socket& to, std::size_t max, asio::error_code& ec);

/// Moves what `from` has, at most `max` bytes, into the empty pipe `p` and from it on to `to`
/// until all of it is written, waiting for `to` to take it. When `from` has nothing to read, waits
/// for it if `waitForSource`, else returns at once with `drained`. After a write error the pipe
/// may still hold bytes. Both sockets must be in non-blocking mode.
asio::awaitable<SpliceResult> spliceThrough(tcp::socket& from, tcp::socket& to, Pipe& p,
                                            std::size_t max, bool waitForSource);

/// Waits until `from` has bytes (or ends), moves what is there, at most `max` bytes, into a pipe
/// and from the pipe on to `to` until all of it is written, waiting for `to` to take it. Both
/// sockets are put into non-blocking mode. Cancelling a wait (closing either socket) ends the call
/// with operation_aborted as the read or write error.
asio::awaitable<SpliceResult> spliceChunk(tcp::socket& from, tcp::socket& to, std::size_t max);

}  // namespace net
