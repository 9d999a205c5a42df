// The pool of threads that runs the system's lookups, and the one lookup per host and service at
// a time that every loop shares.

#include "net/system_resolver.hpp"

// The system's socket and getaddrinfo declarations, as Asio includes them on each platform.
#include <asio/detail/socket_types.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "net/single_flight.hpp"
#include "net/sockets.hpp"
#include "util/error_text.hpp"
#include "util/strings.hpp"

namespace net {
namespace {

// Answers name lookups without blocking an event loop. A lookup goes through a table of running
// flights, so callers with the same host and service share one job; the first of them hands that
// job to the current resolver, which queues it for a detached thread that makes the blocking call.
// The answer comes back through the job's callback on that thread, and the flight passes it to the
// waiting callers. Pool counters and queue change only under the pool's mutex, while a separate
// mutex guards which resolver is in use.
struct Job {
  std::string host;
  std::string service;
  std::function<void(SystemAnswer)> done;
};

// What the pool's threads share with the pool; the threads keep it alive after the pool is gone.
struct PoolState {
  BlockingResolve resolve;
  std::size_t maxThreads;
  std::size_t maxQueued;
  std::mutex mu;
  std::condition_variable ready;
  std::deque<Job> jobs;
  std::size_t threads = 0;
  // Threads inside the wait, including one already notified that has not yet retaken the mutex;
  // its job is then still in the queue, so the two counts stay comparable.
  std::size_t idle = 0;
  bool stopping = false;
};

void work(std::shared_ptr<PoolState> state) {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(state->mu);
      ++state->idle;
      state->ready.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
      --state->idle;
      // The wait ends with an empty queue only when stopping, so jobs queued before the pool went
      // away are still run first.
      if (state->jobs.empty()) {
        --state->threads;
        return;
      }
      job = std::move(state->jobs.front());
      state->jobs.pop_front();
    }
    // Runs without the mutex, so a slow lookup holds up neither the other threads nor start().
    job.done(state->resolve(job.host, job.service));
  }
}

class ThreadPoolResolver : public SystemResolver {
 public:
  ThreadPoolResolver(BlockingResolve resolve, std::size_t threads, std::size_t queued)
      : state_(std::make_shared<PoolState>()) {
    state_->resolve = std::move(resolve);
    // With a limit of zero no thread could ever start, and queued jobs would never be answered.
    state_->maxThreads = threads == 0 ? 1 : threads;
    state_->maxQueued = queued;
  }

  ~ThreadPoolResolver() override {
    {
      std::lock_guard lock(state_->mu);
      state_->stopping = true;
    }
    state_->ready.notify_all();
  }

  void start(std::string host, std::string service,
             std::function<void(SystemAnswer)> done) override {
    std::unique_lock lock(state_->mu);
    if (state_->jobs.size() >= state_->maxQueued) {
      // Released before the callback, which may call start() again and would otherwise deadlock.
      lock.unlock();
      done(util::Error{std::string(kResolverBusy),
                       std::make_error_code(std::errc::resource_unavailable_try_again)});
      return;
    }
    state_->jobs.push_back(Job{std::move(host), std::move(service), std::move(done)});
    // Compares with the whole queue, not just this job: with one idle thread and two queued jobs,
    // 1 < 2 starts another thread, while one idle and one job does not.
    if (state_->idle < state_->jobs.size() && state_->threads < state_->maxThreads) {
      try {
        std::thread(work, state_).detach();
        // Counted only once the thread exists; the mutex is still held, so the new thread cannot
        // lower the count first.
        ++state_->threads;
      } catch (const std::system_error&) {
        // No new thread now: the job waits for one that runs, or for the next start.
        if (state_->threads == 0) {
          // The back is still the job pushed above, as the mutex was held throughout.
          Job job = std::move(state_->jobs.back());
          state_->jobs.pop_back();
          lock.unlock();
          job.done(util::Error{std::string(kResolverBusy),
                               std::make_error_code(std::errc::resource_unavailable_try_again)});
          return;
        }
      }
    }
    lock.unlock();
    state_->ready.notify_one();
  }

 private:
  std::shared_ptr<PoolState> state_;
};

std::mutex resolutionMutex;
SystemResolution& resolution() {
  static SystemResolution current;
  return current;
}

// Returns a copy, so a lookup keeps its resolver alive even if another is set meanwhile, and the
// mutex is not held while it waits.
SystemResolution currentResolution() {
  std::lock_guard lock(resolutionMutex);
  auto& r = resolution();
  if (!r.resolver) r.resolver = threadPoolResolver();
  return r;
}

// The host's length first, so that no host and service pair can read as another.
std::string flightKey(const std::string& host, const std::string& service) {
  // Host "ab" with service "c" gives "2:abc", but "a" with "bc" gives "1:abc".
  std::string key = std::to_string(host.size());
  key += ':';
  key += host;
  key += service;
  return key;
}

SingleFlight<SystemAnswer>& flights() {
  static SingleFlight<SystemAnswer> shared;
  return shared;
}

}  // namespace

SystemAnswer getaddrinfoResolve(const std::string& host, const std::string& service) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a fixed socket type and protocol, the system may list the same address once for each
  // type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  clearSystemError();
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(),
                               service.empty() ? nullptr : service.c_str(), &hints, &list);
  if (rc != 0) {
    const std::error_code ec = addrinfoError(rc);
    return util::Error{util::errorText(ec), ec};
  }
  std::vector<tcp::endpoint> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // Only these two families fit the endpoint's storage; the copied address carries its family,
    // which sets the endpoint's size.
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    tcp::endpoint ep;
    std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
    out.push_back(ep);
  }
  ::freeaddrinfo(list);
  return out;
}

std::shared_ptr<SystemResolver> threadPoolResolver(BlockingResolve resolve, std::size_t threads,
                                                   std::size_t queued) {
  return std::make_shared<ThreadPoolResolver>(std::move(resolve), threads, queued);
}

void setSystemResolution(SystemResolution r) {
  std::lock_guard lock(resolutionMutex);
  resolution() = std::move(r);
}

asio::awaitable<SystemAnswer> systemLookup(std::string host, std::string service) {
  const SystemResolution use = currentResolution();
  std::string key = flightKey(host, service);
  // Captures copies, because the lookup can outlast the caller that began it.
  auto start = [resolver = use.resolver, host, service](SingleFlight<SystemAnswer>::Complete done) {
    resolver->start(host, service, [done](SystemAnswer answer) { done(std::move(answer)); });
  };
  auto got = co_await flights().wait(std::move(key), std::move(start), use.limit);
  if (got.value) co_return std::move(*got.value);
  if (got.timedOut) {
    const auto ms = use.limit.count();
    // 10000 ms reads "10s", 1500 ms reads "1500ms".
    const std::string limit =
        ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
    co_return util::Error{util::fill(kSystemLookupTimedOut, {limit}),
                          std::make_error_code(std::errc::timed_out)};
  }
  // Neither an answer nor a timeout: the wait itself was cancelled.
  const std::error_code aborted = asio::error::operation_aborted;
  co_return util::Error{util::errorText(aborted), aborted};
}

std::size_t systemLookupsWaiting(const std::string& host, const std::string& service) {
  return flights().waiting(flightKey(host, service));
}

}  // namespace net
