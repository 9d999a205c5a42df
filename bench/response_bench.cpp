// Answering a request as the server does, minus the socket: framing and writing a 1 KiB response
// (status line, sorted fields, Date, Content-Length, sniffed Content-Type, body through the body
// and write buffers), alone and after reading the request head.

#include <benchmark/benchmark.h>

#include <string>

#include "browser_head.hpp"
#include "http/head.hpp"
#include "server/conn_response_writer.hpp"

namespace {

// A client connection whose bytes go nowhere; it counts them.
class NullConn final : public server::ClientConn {
 public:
  explicit NullConn(asio::io_context& ctx) : ClientConn(net::tcp::socket(ctx)) {}
  std::size_t bytes = 0;

 protected:
  asio::awaitable<util::Status> send(std::string_view data) override {
    bytes += data.size();
    co_return util::okStatus();
  }
};

const std::string kBody(1024, 'r');

// One answer as the engine gives it: the origin's fields, its status, the body in one write.
// Without the origin's Content-Type the writer sniffs one from the body.
asio::awaitable<bool> answer(NullConn& conn, const http::Request& req, bool typed) {
  server::ConnResponseWriter w(conn, req, nullptr);
  http::Header& h = w.header();
  if (typed) h.add("Content-Type", "text/html; charset=utf-8");
  h.add("Cache-Control", "max-age=60");
  h.add("Etag", "\"5f2a\"");
  h.add("Last-Modified", "Tue, 15 Dec 2026 16:52:24 GMT");
  w.writeHeader(200);
  auto n = co_await w.write(kBody);
  co_await w.finish();
  co_return n.ok() && !w.closeAfterResponse();
}

asio::awaitable<void> frameLoop(benchmark::State& state, NullConn& conn, bool parse, bool typed) {
  http::Request fixed;
  fixed.method = "GET";
  for (auto _ : state) {
    bool ok = true;
    if (parse) {
      std::size_t scanned = 0;
      std::size_t end = http::findHeadEnd(kBrowserHead, scanned);
      auto req = http::parseRequestHead(std::string_view(kBrowserHead).substr(0, end));
      ok = req.ok();
      if (ok) ok = co_await answer(conn, *req, typed);
    } else {
      ok = co_await answer(conn, fixed, typed);
    }
    if (!ok) {
      state.SkipWithError("answer failed");
      break;
    }
  }
}

void run(benchmark::State& state, bool parse, bool typed) {
  asio::io_context ctx(1);
  NullConn conn(ctx);
  asio::co_spawn(ctx, frameLoop(state, conn, parse, typed), net::logEscaped("response bench"));
  ctx.run();
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes_per_answer"] =
      static_cast<double>(conn.bytes) /
      static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
}

void BM_Frame1KiBResponse(benchmark::State& state) { run(state, false, true); }
BENCHMARK(BM_Frame1KiBResponse);

void BM_Frame1KiBResponseSniffed(benchmark::State& state) { run(state, false, false); }
BENCHMARK(BM_Frame1KiBResponseSniffed);

void BM_ParseHeadAndFrame1KiBResponse(benchmark::State& state) { run(state, true, true); }
BENCHMARK(BM_ParseHeadAndFrame1KiBResponse);

}  // namespace
