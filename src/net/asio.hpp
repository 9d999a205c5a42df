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

/// A new strand on the event loop behind `ex` (which may itself be a strand), for a connection of
/// its own. Made directly over the loop's executor where it can be: such a strand fits inside an
/// any_io_executor, so copying and adapting the connection's executor allocates nothing, while a
/// strand over a type-erased executor costs an allocation at nearly every asynchronous step.
inline asio::any_io_executor newStrand(const asio::any_io_executor& ex) {
  using LoopExecutor = asio::io_context::executor_type;
  if (const auto* s = ex.target<asio::strand<LoopExecutor>>()) {
    return asio::make_strand(s->get_inner_executor());
  }
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
    return newStrand(s->get_inner_executor());
  }
  if (const auto* loop = ex.target<LoopExecutor>()) return asio::make_strand(*loop);
  return asio::make_strand(ex);
}

}  // namespace net
