#include "metrics/counters.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace metrics {
namespace detail {
bool enabled = false;
thread_local Block* threadBlock = nullptr;
}  // namespace detail

namespace {

// Every block any thread has counted in. A block outlives its thread: what an ended thread
// counted stays in the sums, and a thread that still counts while it ends (a destructor of another
// thread-local object) writes into memory that is still its own. Thread-local destructors do not
// run in a dependable order on every platform (under Wine, sums once took in garbage after blocks
// were retired by one at thread end), so nothing depends on them. The threads that count are the
// event loops and the metrics listener, made once: the blocks are bounded by them. The lock is
// taken when a thread counts for the first time and by a scrape; never per count.
struct Registry {
  std::mutex mu;
  std::vector<std::unique_ptr<Block>> blocks;
};

Registry& registry() {
  // Never destroyed: threads may still count while the process exits.
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

Block& detail::attachThread() {
  auto block = std::make_unique<Block>();
  Block* raw = block.get();
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    r.blocks.push_back(std::move(block));
  }
  threadBlock = raw;
  return *raw;
}

void enable() { detail::enabled = true; }

Method methodClass(std::string_view method) {
  // Methods are case-sensitive: "get" is not GET.
  struct Name {
    std::string_view text;
    Method method;
  };
  static constexpr Name kNames[] = {
      {"GET", Method::Get},         {"HEAD", Method::Head},       {"POST", Method::Post},
      {"PUT", Method::Put},         {"DELETE", Method::Delete},   {"PATCH", Method::Patch},
      {"OPTIONS", Method::Options}, {"CONNECT", Method::Connect},
  };
  for (const auto& n : kNames) {
    if (n.text == method) return n.method;
  }
  return Method::Other;
}

StatusClass statusClass(int status) {
  if (status < 100 || status > 599) return StatusClass::None;
  return static_cast<StatusClass>(status / 100 - 1);
}

void countRequest(std::string_view method, int status, bool tunnel, std::uint64_t toClient,
                  std::uint64_t fromClient, std::chrono::steady_clock::duration took) {
  if (!enabled()) return;
  Block& b = local();
  b.add(slot::request(methodClass(method), statusClass(status)));
  const auto to = static_cast<std::int64_t>(toClient);
  const auto from = static_cast<std::int64_t>(fromClient);
  if (tunnel) {
    b.add(slot::event(Event::TunnelBytesToClient), to);
    b.add(slot::event(Event::TunnelBytesFromClient), from);
    return;
  }
  b.add(slot::event(Event::PlainBytesToClient), to);
  b.add(slot::event(Event::PlainBytesFromClient), from);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
  b.add(slot::latency(micros));
  b.add(slot::event(Event::LatencyMicros), micros);
}

Snapshot collect() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  Snapshot s;
  for (const auto& b : r.blocks) b->sumInto(s);
  return s;
}

}  // namespace metrics
