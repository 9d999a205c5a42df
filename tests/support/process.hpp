#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

/// The date-time prefix of a line of the proxy's log, as a regular expression.
inline const std::string kLogStamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";

/// A child process (the built proxy, usually) whose standard error the test reads.
class Process {
 public:
  struct Options {
    long openFileLimit = 0;  // soft and hard RLIMIT_NOFILE for the child; 0 keeps the test's
    std::vector<std::pair<std::string, std::string>> env;  // set in the child's environment
  };

  /// Starts `argv[0]` with the given words (argv[0] is passed as the program name as invoked).
  /// When argv[0] is proxyBinary(), the words of proxyCommand() start it.
  static Process start(const std::vector<std::string>& argv, Options opts);
  static Process start(const std::vector<std::string>& argv) { return start(argv, Options{}); }

  Process(Process&& o) noexcept;
  Process& operator=(Process&&) = delete;
  ~Process();

  /// Waits until standard error holds `text`; false after `timeout`, or when the child exited
  /// without writing it.
  bool waitFor(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// Waits for the child to exit and returns its exit status (-1 after `timeout`; the child is
  /// then killed).
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// Ends the child (SIGKILL) if it still runs.
  void kill();
  /// Everything the child wrote to standard error so far.
  const std::string& err() const { return err_; }
  pid_t pid() const { return pid_; }

 private:
  Process(pid_t pid, int errFd) : pid_(pid), errFd_(errFd) {}
  // Reads what is available within `timeout`; false when standard error has ended.
  bool pump(std::chrono::milliseconds timeout);

  // The longest start-up of a program started through a runner (see proxyCommand()).
  static constexpr std::chrono::milliseconds kRunnerStartUp{20000};
  std::chrono::milliseconds withStartUp(std::chrono::milliseconds timeout) const;

  pid_t pid_ = -1;
  int errFd_ = -1;
  bool exited_ = false;
  int status_ = -1;
  bool viaRunner_ = false;  // started through TAMSEL_PROXY_COMMAND's runner
  std::string err_;
};

/// The path of the proxy program: the last word of TAMSEL_PROXY_COMMAND when that is set (e.g.
/// `scripts/wine-run.sh /abs/build/windows/tamsel-proxy.exe`, a runner and a program built for
/// another system), else the built binary. It is the program's name as it sees it.
std::string proxyBinary();

/// The words that start the proxy: TAMSEL_PROXY_COMMAND split at blanks when set, else the built
/// binary alone. Process::start puts them in place of a first word equal to proxyBinary().
std::vector<std::string> proxyCommand();

}  // namespace testsupport
