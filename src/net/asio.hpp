#pragma once

// Asio glue shared by every subsystem: the no-throw completion token and the completion handler
// that every co_spawn gets.

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <exception>
#include <string>

namespace net {

using tcp = asio::ip::tcp;

/// Completion token that turns every error into a value: `auto [ec, n] = co_await op(use_nothrow)`.
inline constexpr auto use_nothrow = asio::experimental::as_tuple(asio::use_awaitable);

/// Completion handler for co_spawn: logs an exception that escaped a coroutine, with its name.
struct LogEscaped {
  std::string what;
  void operator()(std::exception_ptr ep) const;
};

/// Returns the completion handler that logs an escaped exception of the coroutine `what`.
inline LogEscaped logEscaped(std::string what) { return LogEscaped{std::move(what)}; }

/// Text of an exception held in `ep`, or "unknown exception".
std::string exceptionText(std::exception_ptr ep);

}  // namespace net
