// The resolver's hot paths: encoding a query and decoding a typical reply, and a LookupAddr that
// the address cache answers (no DNS traffic, no system call), from two threads at once.

#include <benchmark/benchmark.h>

#include <string>

#include "net/asio.hpp"
#include "resolver/address_cache.hpp"
#include "resolver/dns_message.hpp"
#include "resolver/query.hpp"
#include "resolver/resolver.hpp"

namespace {

std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

// A 105-byte reply for www.example.com: a CNAME to cdn.example.net, two A records for it, and
// an OPT record; names compressed as servers send them.
const std::string kReply =
    bytes({0x4a, 0x11, 0x81, 0x80, 0, 1, 0, 3, 0, 0, 0, 1}) +  // header
    bytes({3, 'w', 'w', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0}) +
    bytes({0, 1, 0, 1}) +                                     // question
    bytes({0xc0, 12, 0, 5, 0, 1, 0, 0, 0x0e, 0x10, 0, 17}) +  // CNAME
    bytes({3, 'c', 'd', 'n', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'n', 'e', 't', 0}) +
    bytes({0xc0, 45, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 10}) +  // A
    bytes({0xc0, 45, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 11}) +  // A
    bytes({0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0});                      // OPT

void BM_EncodeQueryDecodeReply(benchmark::State& state) {
  std::string wire;
  std::size_t answers = 0;
  for (auto _ : state) {
    wire.clear();
    auto query = resolver::buildQuery("www.example.com.", resolver::kTypeA, 0x4a11);
    auto st = resolver::appendMessage(wire, query);
    auto reply = resolver::decodeMessage(kReply);
    if (!st.ok() || !reply.ok()) {
      state.SkipWithError("codec failed");
      break;
    }
    answers += reply->Answer.size();
    benchmark::DoNotOptimize(wire.data());
  }
  benchmark::DoNotOptimize(answers);
  state.SetItemsProcessed(state.iterations());
  state.counters["reply_bytes"] = static_cast<double>(kReply.size());
}
BENCHMARK(BM_EncodeQueryDecodeReply);

const resolver::Resolver kResolver{{"127.0.0.1"}, "127.0.0.1"};

asio::awaitable<void> hits(benchmark::State& state, std::string host) {
  std::size_t misses = 0;
  for (auto _ : state) {
    auto addr = co_await kResolver.LookupAddr(host);
    if (!addr.ok() || addr.value().empty()) ++misses;
    benchmark::DoNotOptimize(addr);
  }
  if (misses > 0) state.SkipWithError("a lookup missed the cache");
}

void BM_LookupAddrCacheHit(benchmark::State& state) {
  if (state.thread_index() == 0) resolver::dnsCaches.store("bench.example", "192.0.2.10");
  asio::io_context ctx(1);
  asio::co_spawn(ctx, hits(state, "bench.example"), net::logEscaped("cache hits"));
  ctx.run();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupAddrCacheHit)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace
