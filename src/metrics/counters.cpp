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

// Every live block, and what the blocks of ended threads had counted. The lock is taken when a
// thread counts for the first time, when it ends, and by a scrape; never per count.
struct Registry {
  std::mutex mu;
  std::vector<std::unique_ptr<Block>> live;
  Snapshot retired;
};

Registry& registry() {
  // Never destroyed: threads may still end (and retire their blocks) while the process exits.
  static Registry* r = new Registry;
  return *r;
}

// Ties a block to its thread's life: the block is retired when the thread ends.
struct ThreadTie {
  Block* block = nullptr;
  ~ThreadTie() {
    if (!block) return;
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    block->sumInto(r.retired);
    auto it = std::find_if(r.live.begin(), r.live.end(),
                           [this](const std::unique_ptr<Block>& b) { return b.get() == block; });
    if (it != r.live.end()) r.live.erase(it);
    detail::threadBlock = nullptr;
  }
};

}  // namespace

Block& detail::attachThread() {
  thread_local ThreadTie tie;
  auto block = std::make_unique<Block>();
  Block* raw = block.get();
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    r.live.push_back(std::move(block));
  }
  tie.block = raw;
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
  Snapshot s = r.retired;
  for (const auto& b : r.live) b->sumInto(s);
  return s;
}

}  // namespace metrics
