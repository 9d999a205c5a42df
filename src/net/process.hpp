#pragma once

// What the process sets up around serving that differs between platforms: how it ends on a
// console's request, broken pipes, the descriptor limit, giving memory back, and how the access
// log learns that it was rotated.

#include <memory>

#include "log/access_log.hpp"
#include "net/asio.hpp"

namespace net {

/// First thing at start-up. Windows: standard output and error are written as they are (no
/// carriage return added before each line feed), and Ctrl+C, Ctrl+Break and closing the console
/// end the process at once, as a signal does on Linux. Linux: nothing to do.
void startProcess();

/// Once the options are checked, before serving. Linux: SIGPIPE ignored (a write to a closed
/// socket is an error value), the descriptor limit raised to the hard limit, some heap kept
/// instead of trimmed at every free, and a thread of its own that hands freed memory back to the
/// system now and then. Windows: nothing to do (no such signal, limit or trimming).
void prepareForServing();

/// Arranges for `log` to be reopened after a rotation. Linux: on each SIGHUP, handled on the loop
/// of `ex` (set up before the banner, so a SIGHUP never finds the default action, ending the
/// process, once the proxy announced itself). Windows: nothing here: the log follows its path by
/// itself (see logging::defaultPathCheck).
void reopenAfterRotation(const asio::any_io_executor& ex, std::shared_ptr<logging::AccessLog> log);

}  // namespace net
