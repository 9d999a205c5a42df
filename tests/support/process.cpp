#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace testsupport {

std::vector<std::string> proxyCommand() {
  const char* command = std::getenv("TAMSEL_PROXY_COMMAND");
  std::vector<std::string> words;
  if (command != nullptr) {
    std::istringstream in(command);
    for (std::string w; in >> w;) words.push_back(w);
  }
  if (words.empty()) {
#ifdef TAMSEL_PROXY_BIN
    words.push_back(TAMSEL_PROXY_BIN);
#else
    words.push_back("tamsel-proxy");
#endif
  }
  return words;
}

std::string proxyBinary() { return proxyCommand().back(); }

Process Process::start(const std::vector<std::string>& words, Options opts) {
  // The proxy is started by its command (a runner in front of it, maybe), its words first.
  std::vector<std::string> argv = words;
  bool viaRunner = false;
  if (!argv.empty() && argv[0] == proxyBinary()) {
    std::vector<std::string> command = proxyCommand();
    viaRunner = command.size() > 1;
    argv.erase(argv.begin());
    argv.insert(argv.begin(), command.begin(), command.end());
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // The child's environment and words are made before the fork: the child only calls what is
  // safe between fork and exec in a process with threads.
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // Settings reach the child only as the test gives them: a TAMSEL_ variable of the shell that
    // runs the tests (TAMSEL_TSAN=1 ./test) is none of its business.
    if (entry.rfind("TAMSEL_", 0) == 0) continue;
    bool replaced = false;
    for (const auto& kv : opts.env) replaced |= entry.rfind(kv.first + "=", 0) == 0;
    if (!replaced) envText.emplace_back(entry);
  }
  for (const auto& [name, value] : opts.env) envText.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::dup2(fds[1], STDERR_FILENO);
    if (opts.openFileLimit > 0) {
      rlimit rl{static_cast<rlim_t>(opts.openFileLimit), static_cast<rlim_t>(opts.openFileLimit)};
      ::setrlimit(RLIMIT_NOFILE, &rl);
    }
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  Process p(pid, fds[0]);
  p.viaRunner_ = viaRunner;
  return p;
}

Process::Process(Process&& o) noexcept
    : pid_(o.pid_),
      errFd_(o.errFd_),
      exited_(o.exited_),
      status_(o.status_),
      viaRunner_(o.viaRunner_),
      err_(std::move(o.err_)) {
  o.pid_ = -1;
  o.errFd_ = -1;
}

Process::~Process() {
  kill();
  if (errFd_ >= 0) ::close(errFd_);
}

bool Process::pump(std::chrono::milliseconds timeout) {
  if (errFd_ < 0) return false;
  pollfd p{errFd_, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (r <= 0) return true;
  char buf[4096];
  ssize_t n = ::read(errFd_, buf, sizeof buf);
  if (n <= 0) {
    ::close(errFd_);
    errFd_ = -1;
    return false;
  }
  err_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::chrono::milliseconds Process::withStartUp(std::chrono::milliseconds timeout) const {
  // A runner (an emulator) takes seconds to start the program: until its first word, a wait is
  // that much longer. Waits after it are the test's own.
  return viaRunner_ && err_.empty() ? timeout + kRunnerStartUp : timeout;
}

bool Process::waitFor(std::string_view text, std::chrono::milliseconds timeout) {
  timeout = withStartUp(timeout);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (err_.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (!pump(left)) return err_.find(text) != std::string::npos;
  }
  return true;
}

int Process::wait(std::chrono::milliseconds timeout) {
  if (exited_) return status_;
  timeout = withStartUp(timeout);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      while (pump(std::chrono::milliseconds(50))) {
      }
      return status_;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill();
      return -1;
    }
    pump(std::chrono::milliseconds(20));
  }
}

void Process::kill() {
  if (pid_ <= 0 || exited_) return;
  ::kill(pid_, SIGKILL);
  int st = 0;
  ::waitpid(pid_, &st, 0);
  exited_ = true;
  status_ = 128 + SIGKILL;
}

}  // namespace testsupport
