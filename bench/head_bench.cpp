// Reading a browser's request head: finding its end, parsing the request line
// and URL, and canonicalising its twelve fields.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "browser_head.hpp"
#include "http/head.hpp"

namespace {

std::atomic<std::size_t> gAllocations{0};

void BM_ParseRequestHead(benchmark::State& state) {
  std::size_t fields = 0;
  std::size_t allocations = 0;
  for (auto _ : state) {
    std::size_t scanned = 0;
    std::size_t end = http::findHeadEnd(kBrowserHead, scanned);
    std::size_t before = gAllocations.load(std::memory_order_relaxed);
    auto req = http::parseRequestHead(std::string_view(kBrowserHead).substr(0, end));
    allocations += gAllocations.load(std::memory_order_relaxed) - before;
    if (!req.ok()) {
      state.SkipWithError(req.error().message.c_str());
      break;
    }
    fields = req->header.size();
    benchmark::DoNotOptimize(req);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBrowserHead.size()));
  state.counters["head_bytes"] = static_cast<double>(kBrowserHead.size());
  state.counters["fields"] = static_cast<double>(fields);
  state.counters["allocs_per_head"] =
      static_cast<double>(allocations) /
      static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
}
BENCHMARK(BM_ParseRequestHead);

}  // namespace

// Counts heap allocations so the benchmark shows how many one head costs. The
// replacements pair malloc with free, which GCC cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
