#pragma once

#include <string_view>

#include "net/asio.hpp"
#include "util/result.hpp"

namespace net {

/// A loop's means of waiting (epoll, io_uring or an I/O completion port) could not be set up.
inline constexpr std::string_view kNoEventLoop = "cannot start an event loop: ";

/// Sets up `loop`'s means of waiting now rather than with its first socket or timer, so that a
/// system that refuses it (io_uring turned off by kernel.io_uring_disabled or by a container's
/// system call filter) is told at start-up. Errors: kNoEventLoop followed by the failed call and
/// the system's reason ("io_uring_queue_init: Operation not permitted").
util::Status startEventLoop(asio::io_context& loop);

}  // namespace net
