#include "net/splice.hpp"

namespace net {

// No kernel-side copy between two sockets exists here: callers fall back to their buffered copy.

bool takePipe(Pipe&) { return false; }

void givePipe(Pipe, bool) {}

std::size_t spliceIn(tcp::socket&, Pipe&, std::size_t, asio::error_code& ec) {
  ec = asio::error::operation_not_supported;
  return 0;
}

std::size_t spliceOut(Pipe&, tcp::socket&, std::size_t, asio::error_code& ec) {
  ec = asio::error::operation_not_supported;
  return 0;
}

asio::awaitable<SpliceResult> spliceThrough(tcp::socket&, tcp::socket&, Pipe&, std::size_t, bool) {
  SpliceResult none;
  none.unsupported = true;
  co_return none;
}

asio::awaitable<SpliceResult> spliceChunk(tcp::socket&, tcp::socket&, std::size_t) {
  SpliceResult none;
  none.unsupported = true;
  co_return none;
}

}  // namespace net
