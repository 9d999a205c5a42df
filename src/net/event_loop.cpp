#include "net/event_loop.hpp"

#include <string>
#include <system_error>

namespace net {

util::Status startEventLoop(asio::io_context& loop) {
  try {
    // A timer needs the loop's means of waiting: making one sets it up.
    asio::steady_timer probe(loop);
  } catch (const std::system_error& e) {
    return util::Error{std::string(kNoEventLoop) + e.what(), e.code()};
  }
  return util::okStatus();
}

}  // namespace net
