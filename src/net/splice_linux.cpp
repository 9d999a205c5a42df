/*
 * Moves bytes from socket to pipe to socket with splice(2), suspending on Asio readiness waits
 * whenever a socket would block. spliceChunk is the complete path: it sets both sockets
 * non-blocking, borrows a pipe, runs spliceThrough and gives the pipe back. spliceIn and spliceOut
 * do one half each and leave the waiting to the caller. Spare pipes are kept per thread, and a
 * pipe may return there only when empty, since leftover bytes would turn up in another stream.
 */
#include "net/splice.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace net {
namespace {

constexpr std::size_t kPipesKept = 32;  // spare pipes a thread keeps for the next burst

// Owns the spare pipes' descriptors and closes them when the thread ends.
struct PipePool {
  std::vector<Pipe> free;
  ~PipePool() {
    for (auto& p : free) {
      ::close(p.r);
      ::close(p.w);
    }
  }
};

// One pool per thread, so taking and giving back need no lock; a pipe given back on another thread
// simply joins that thread's pool.
thread_local PipePool tPipes;

asio::error_code errnoCode(int e) { return asio::error_code(e, asio::system_category()); }

void makeNonBlocking(tcp::socket& s) {
  // Asks Asio's own record of the mode, so repeated chunks on the same socket cost no system call
  // here.
  if (s.non_blocking()) return;
  asio::error_code ignored;
  s.non_blocking(true, ignored);
}

}  // namespace

bool takePipe(Pipe& p) {
  if (!tPipes.free.empty()) {
    p = tPipes.free.back();
    tPipes.free.pop_back();
    return true;
  }
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
  p = {fds[0], fds[1]};
  return true;
}

void givePipe(Pipe p, bool empty) {
  // With 32 spares already kept, even an empty pipe is closed, which bounds the descriptors held
  // idle at 64 per thread.
  if (empty && tPipes.free.size() < kPipesKept) {
    tPipes.free.push_back(p);
  } else {
    ::close(p.r);
    ::close(p.w);
  }
}

std::size_t spliceIn(tcp::socket& from, Pipe& p, std::size_t max, asio::error_code& ec) {
  for (;;) {
    const ssize_t in = ::splice(from.native_handle(), nullptr, p.w, nullptr, max,
                                SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (in >= 0) {
      ec.clear();
      return static_cast<std::size_t>(in);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      ec = asio::error::would_block;
    } else if (errno == EINVAL || errno == ENOSYS) {
      // Both mean that splice itself is not possible here, as opposed to a failed read, so the
      // caller can still copy the same bytes another way.
      ec = asio::error::operation_not_supported;
    } else {
      ec = errnoCode(errno);
    }
    return 0;
  }
}

std::size_t spliceOut(Pipe& p, tcp::socket& to, std::size_t max, asio::error_code& ec) {
  for (;;) {
    const ssize_t out =
        ::splice(p.r, nullptr, to.native_handle(), nullptr, max, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (out > 0) {
      ec.clear();
      return static_cast<std::size_t>(out);
    }
    if (out < 0 && errno == EINTR) continue;
    if (out < 0 && errno == EAGAIN) {
      ec = asio::error::would_block;
    } else {
      // A splice that moves 0 bytes sets no errno, so EPIPE stands in for it and the caller does
      // not see a success without progress.
      ec = errnoCode(out < 0 ? errno : EPIPE);
    }
    return 0;
  }
}

asio::awaitable<SpliceResult> spliceThrough(tcp::socket& from, tcp::socket& to, Pipe& p,
                                            std::size_t max, bool waitForSource) {
  SpliceResult result;
  ssize_t in;
  for (;;) {
    in = ::splice(from.native_handle(), nullptr, p.w, nullptr, max,
                  SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (in >= 0) break;
    if (errno == EINTR) continue;
    // The pipe is empty on entry, so EAGAIN can only come from the source; with a full pipe the
    // read wait below could wake at once, again and again.
    if (errno == EAGAIN) {
      if (!waitForSource) {
        result.drained = true;
        co_return result;
      }
      auto [ec] = co_await from.async_wait(tcp::socket::wait_read, use_nothrow);
      if (ec) {
        result.readError = ec;
        co_return result;
      }
      continue;
    }
    if (errno == EINVAL || errno == ENOSYS) {
      result.unsupported = true;
    } else {
      result.readError = errnoCode(errno);
    }
    co_return result;
  }
  if (in == 0) {
    result.ended = true;
    co_return result;
  }
  std::size_t left = static_cast<std::size_t>(in);
  // Only what this call took is written on: with 10000 bytes taken and 6000 accepted, left is 4000
  // and moved 6000, and the loop goes on or waits for the destination.
  while (left > 0) {
    ssize_t out = ::splice(p.r, nullptr, to.native_handle(), nullptr, left,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (out > 0) {
      left -= static_cast<std::size_t>(out);
      result.moved += static_cast<std::size_t>(out);
      continue;
    }
    if (out < 0 && errno == EINTR) continue;
    if (out < 0 && errno == EAGAIN) {
      auto [ec] = co_await to.async_wait(tcp::socket::wait_write, use_nothrow);
      if (ec) {
        result.writeError = ec;
        co_return result;
      }
      continue;
    }
    result.writeError = errnoCode(out < 0 ? errno : EPIPE);
    co_return result;
  }
  co_return result;
}

asio::awaitable<SpliceResult> spliceChunk(tcp::socket& from, tcp::socket& to, std::size_t max) {
  makeNonBlocking(from);
  makeNonBlocking(to);
  Pipe p;
  if (!takePipe(p)) {
    SpliceResult none;
    none.unsupported = true;
    co_return none;
  }
  SpliceResult result = co_await spliceThrough(from, to, p, max, true);
  // Without a write error the pipe is empty: either nothing was taken or the loop wrote it all.
  // After one it may hold bytes, so it is closed.
  givePipe(p, !result.writeError);
  co_return result;
}

}  // namespace net
