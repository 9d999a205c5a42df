#pragma once

#include <functional>
#include <string>
#include <system_error>

#include "net/asio.hpp"
#include "util/result.hpp"

namespace net {

/// A dial function: from a network name ("tcp") and a host-and-port text to a connected socket
/// on the calling coroutine's executor, or an error whose message is passed on to clients as is.
using DialFunc = std::function<asio::awaitable<util::Result<tcp::socket>>(std::string network,
                                                                          std::string addr)>;

/// The error code of a dial refused because the address it would connect to lies in a denied
/// range; callers answer it with 403 instead of their usual failure answer.
std::error_code destinationDenied();

/// Whether `ec` is destinationDenied().
bool isDestinationDenied(const std::error_code& ec);

}  // namespace net
