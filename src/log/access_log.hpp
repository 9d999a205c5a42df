#pragma once

// The access log: one line per request and per tunnel when it ends, written by a thread of its
// own so that no event loop ever waits for the file.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "log/log_file.hpp"
#include "util/result.hpp"

namespace logging {

/// The path that sends the access log to standard error.
inline constexpr std::string_view kAccessLogStderr = "-";
/// Most bytes of lines waiting for the writer thread; lines beyond it are dropped and counted.
inline constexpr std::size_t kMaxPendingAccessBytes = 4 << 20;
/// The log line that reports dropped access lines (the count fills %d).
inline constexpr std::string_view kAccessDropped =
    "WARN: access log: %d lines dropped, the log could not keep up";
/// The log line of a reopen that failed; the old file stays in use.
inline constexpr std::string_view kAccessReopenFailed = "WARN: access log: reopen %s: %s";

/// What one access line says about a request or a tunnel.
struct AccessRecord {
  std::chrono::system_clock::time_point start;  ///< when the request head was complete
  std::string client;                           ///< the client's "host:port"
  std::string method;
  std::string target;            ///< the URL as the client wrote it, or the CONNECT target
  int status = 0;                ///< the status sent; 0 when nothing was sent
  bool tunnel = false;           ///< an opened tunnel: its status shows as "-"
  std::uint64_t toClient = 0;    ///< body (or tunnel) bytes sent to the client
  std::uint64_t fromClient = 0;  ///< body (or tunnel) bytes received from the client
  std::chrono::milliseconds duration{0};
  std::string outgoing;  ///< local "host:port" of the origin or target connection; "" for none
  std::string error;     ///< why the request or tunnel failed; "" for none
};

/// Forms one access line, line feed included:
/// `TIME CLIENT METHOD TARGET STATUS TO FROM MS OUTGOING ERROR`, separated by single blanks.
/// TIME is UTC with milliseconds ("2026-12-16T18:17:02.123Z"); STATUS is "-" for an opened
/// tunnel and "000" when nothing was sent; CLIENT, METHOD, TARGET, OUTGOING and ERROR are "-"
/// when empty; ERROR is otherwise quoted like Go's %q, so a line stays one line. Bytes of METHOD
/// and TARGET that are blanks, controls, non-ASCII, '"' or '%' are written as %XX; the user
/// information of TARGET ("user:password@" after "//") is left out.
std::string accessLine(const AccessRecord& r);

/// The access log file and the thread that writes it. Lines are handed over under a short lock
/// and written in batches; when more than `maxPending` bytes wait, further lines are dropped and
/// the count reported on the standard log once the writer catches up.
class AccessLog {
 public:
  /// Opens `path` for appending (created with mode 0644), or takes standard error for "-", and
  /// starts the writer thread. With `checkPath`, the writer also reopens the path by itself when
  /// it finds, at most once per that period and just before a write, that the path no longer
  /// names the open file (renamed or removed). Errors read "open access log PATH: REASON".
  static util::Result<std::unique_ptr<AccessLog>> open(
      std::string path, std::size_t maxPending = kMaxPendingAccessBytes,
      std::optional<std::chrono::milliseconds> checkPath = defaultPathCheck());
  /// Writes what is still waiting, then stops the thread and closes the file.
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  /// Hands one whole line over to the writer; never waits for the file.
  void write(std::string line);
  /// Makes the writer open the path anew before its next write (after logrotate renamed the
  /// file); a failed open keeps the old file and is logged. Does nothing for standard error.
  void reopen();
  /// Waits until every line handed over so far was written (tests).
  void sync();
  /// Lines dropped since the log was opened.
  std::uint64_t droppedTotal();

 private:
  AccessLog(std::string path, int fd, std::size_t maxPending,
            std::optional<std::chrono::milliseconds> checkPath);
  void run();

  const std::string path_;
  const std::size_t maxPending_;
  const std::optional<std::chrono::milliseconds> checkPath_;
  int fd_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable written_;
  std::deque<std::string> queue_;
  std::size_t pendingBytes_ = 0;
  std::uint64_t dropped_ = 0;       // dropped since the last report
  std::uint64_t droppedTotal_ = 0;  // dropped since the start
  std::uint64_t handed_ = 0;        // lines handed over
  std::uint64_t done_ = 0;          // lines written (or given up on)
  bool reopen_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace logging
