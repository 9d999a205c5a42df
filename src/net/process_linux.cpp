#include "net/process.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <thread>

namespace net {
namespace {

// A proxy holds two descriptors per tunnel: use all the descriptors the system allows.
void raiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// Every request takes and gives back buffers of tens of kilobytes; without some slack at the top
// of the heap, each of them would shrink and grow the heap through the kernel again.
constexpr int kHeapSlack = 512 << 10;
void keepHeapSlack() { ::mallopt(M_TRIM_THRESHOLD, kHeapSlack); }

// Memory that a burst of connections leaves freed in the middle of the heaps stays resident (a
// free gives back only the top of a heap). A thread of its own, never an event loop, hands the
// freed pages back now and then, so that a proxy that has calmed down holds about what it uses.
constexpr auto kReturnFreedEvery = std::chrono::seconds(10);
void returnFreedMemory() {
  std::thread([] {
    for (;;) {
      std::this_thread::sleep_for(kReturnFreedEvery);
      ::malloc_trim(kHeapSlack);
    }
  }).detach();
}

asio::awaitable<void> reopenOnHangup(std::shared_ptr<asio::signal_set> hangups,
                                     std::shared_ptr<logging::AccessLog> log) {
  for (;;) {
    auto [ec, signal] = co_await hangups->async_wait(use_nothrow);
    if (ec) co_return;
    log->reopen();
  }
}

}  // namespace

void startProcess() {}

void prepareForServing() {
  std::signal(SIGPIPE, SIG_IGN);
  raiseOpenFileLimit();
  keepHeapSlack();
  returnFreedMemory();
}

void reopenAfterRotation(const asio::any_io_executor& ex, std::shared_ptr<logging::AccessLog> log) {
  auto hangups = std::make_shared<asio::signal_set>(ex, SIGHUP);
  asio::co_spawn(ex, reopenOnHangup(hangups, std::move(log)), logEscaped("access log reopen"));
}

}  // namespace net
