#pragma once

#include <functional>
#include <string>

#include "net/asio.hpp"
#include "util/result.hpp"

namespace net {

/// A dial function: from a network name ("tcp") and a host-and-port text to a connected socket
/// on the calling coroutine's executor, or an error whose message is passed on to clients as is.
using DialFunc = std::function<asio::awaitable<util::Result<tcp::socket>>(std::string network,
                                                                          std::string addr)>;

}  // namespace net
