// The origin transport on its own: round trips of small objects over a reused loopback
// connection, a large download, gzip decoding, and forming a request head.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "forward/http_transport.hpp"
#include "http/gzip_body.hpp"
#include "http/head.hpp"

namespace {

using net::tcp;

// A keep-alive origin on loopback with a thread of its own: answers every request head with one
// canned response.
class CannedOrigin {
 public:
  // Port 0 lets the system pick a free port, which address() reads back. The acceptor listens once
  // constructed, so a client may connect before the thread runs io_.
  explicit CannedOrigin(std::size_t bodySize)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    response_ = std::make_shared<std::string>(
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bodySize) + "\r\n\r\n");
    response_->append(bodySize, 'x');
    asio::co_spawn(io_, accept(&acceptor_, response_), net::logEscaped("canned origin"));
    thread_ = std::thread([this] { io_.run(); });
  }
  // accept() and the sessions loop until an error, so stop() is what makes run() return; the join
  // then keeps the thread from using members that are being destroyed.
  ~CannedOrigin() {
    io_.stop();
    thread_.join();
  }
  std::string address() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

 private:
  static asio::awaitable<void> accept(tcp::acceptor* acc, std::shared_ptr<std::string> response) {
    for (;;) {
      auto [ec, sock] = co_await acc->async_accept(net::use_nothrow);
      if (ec) co_return;
      asio::co_spawn(acc->get_executor(), session(std::move(sock), response),
                     net::logEscaped("canned origin session"));
    }
  }
  // Takes a request as finished at its empty line, so it suits only requests without a body, such
  // as the GETs from Client. A head may arrive split over several reads; buf gathers them and
  // keeps whatever follows the empty line for the next round.
  static asio::awaitable<void> session(tcp::socket sock, std::shared_ptr<std::string> response) {
    std::string buf;
    char chunk[4096];
    for (;;) {
      std::size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        auto [ec, n] = co_await sock.async_read_some(asio::buffer(chunk), net::use_nothrow);
        if (ec) co_return;
        buf.append(chunk, n);
      }
      buf.erase(0, end + 4);
      auto [ec, n] = co_await asio::async_write(sock, asio::buffer(*response), net::use_nothrow);
      if (ec) co_return;
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::shared_ptr<std::string> response_;
  std::thread thread_;
};

// The proxy's side: an io_context on two threads with the transport, as the proxy runs it.
class Client {
 public:
  // The guard keeps io_.run() from returning while no trip is in progress, so the thread lasts
  // across calls to run().
  Client() : guard_(io_.get_executor()), transport_(forward::makeHttpTransport()) {
    threads_.emplace_back([this] { io_.run(); });
  }
  ~Client() {
    transport_.reset();
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  // Runs `count` round trips one after another, each body read to its end; returns the bytes.
  std::size_t run(const std::string& url, int count) {
    // The caller blocks in f.get() until trips() completes, so calling this from io_'s own thread
    // would deadlock. An exception from trips() travels through the promise and is rethrown here.
    std::promise<std::size_t> done;
    auto f = done.get_future();
    asio::co_spawn(io_, trips(transport_.get(), url, count),
                   [&done](std::exception_ptr e, std::size_t n) {
                     if (e) {
                       done.set_exception(e);
                     } else {
                       done.set_value(n);
                     }
                   });
    return f.get();
  }

 private:
  // A zero-length read marks the body's end. Reading that far matters for reuse: over HTTP/1.1 the
  // next response on a connection starts only after this body's last byte.
  static asio::awaitable<void> drain(util::Result<forward::Response>& resp, std::size_t& total) {
    if (!resp.ok()) throw std::runtime_error(resp.error().message);
    std::vector<char> buf(32768);
    for (;;) {
      auto n = co_await resp->body->read(asio::buffer(buf));
      if (!n.ok()) throw std::runtime_error(n.error().message);
      if (*n == 0) break;
      total += *n;
    }
    (void)co_await resp->body->close();
  }

  static asio::awaitable<std::size_t> trips(forward::Transport* t, std::string url, int count) {
    std::size_t total = 0;
    for (int i = 0; i < count; ++i) {
      auto req = http::parseRequestHead("GET " + url + " HTTP/1.1\r\nUser-Agent: bench\r\n\r\n");
      // The lambda is not a coroutine itself: it hands references to drain(), whose frame
      // therefore does not depend on the lambda's capture staying alive.
      forward::ResponseHandler take = [&total](util::Result<forward::Response>& r) {
        return drain(r, total);
      };
      co_await t->roundTrip(req.value(), std::move(take));
    }
    co_return total;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::unique_ptr<forward::Transport> transport_;
  std::vector<std::thread> threads_;
};

void BM_RoundTripReusedConnection(benchmark::State& state) {
  // Declared before client so that it is destroyed after it, and the origin still runs while the
  // transport goes away.
  CannedOrigin origin(static_cast<std::size_t>(state.range(0)));
  Client client;
  const std::string url = "http://" + origin.address() + "/object";
  constexpr int kBatch = 100;
  client.run(url, 1);  // the connection is made outside the measurement
  std::size_t bytes = 0;
  for (auto _ : state) bytes += client.run(url, kBatch);
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
// The work happens on other threads while this one waits, so rates must come from wall time, not
// from this thread's CPU time.
BENCHMARK(BM_RoundTripReusedConnection)->Arg(1024)->Arg(64 * 1024)->UseRealTime();

void BM_LargeDownload(benchmark::State& state) {
  CannedOrigin origin(10 * 1024 * 1024);
  Client client;
  const std::string url = "http://" + origin.address() + "/big";
  std::size_t bytes = 0;
  // There is no warm-up trip here, so the first download also makes the connection. With drain()'s
  // 32 KiB buffer a download takes at least 10 MiB / 32 KiB = 320 reads.
  for (auto _ : state) bytes += client.run(url, 1);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_LargeDownload)->UseRealTime()->Unit(benchmark::kMillisecond);

// An in-memory body of fixed bytes.
class MemoryBody : public http::Body {
 public:
  explicit MemoryBody(const std::string* data) : data_(data) {}
  // Copies what fits and returns 0 once the data is used up: 100 bytes read through a 64-byte
  // buffer give 64, 36, then 0. The string is borrowed and must outlive the body.
  asio::awaitable<util::Result<std::size_t>> read(asio::mutable_buffer buf) override {
    std::size_t n = std::min(buf.size(), data_->size() - pos_);
    std::memcpy(buf.data(), data_->data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  asio::awaitable<util::Status> close() override { co_return util::okStatus(); }

 private:
  const std::string* data_;
  std::size_t pos_ = 0;
};

std::string gzipped(const std::string& text) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, text.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

asio::awaitable<std::size_t> inflateAll(const std::string* gz) {
  http::GzipBody body(std::make_unique<MemoryBody>(gz));
  (void)co_await body.readHeader();
  std::vector<char> buf(32768);
  std::size_t total = 0;
  for (;;) {
    auto n = co_await body.read(asio::buffer(buf));
    if (!n.ok() || *n == 0) break;
    total += *n;
  }
  co_return total;
}

void BM_GzipDecode(benchmark::State& state) {
  std::string text;
  // Multiplying by 7919 modulo 10007 scatters the numbers (0, 7919, 5831, ...) and repeats only
  // after 10007 rows. About 32000 rows reach 1 MiB, so i * 7919 stays near 250 million, within
  // int.
  for (int i = 0; text.size() < (1u << 20); ++i) {
    text += "<div class=\"row\">item " + std::to_string(i * 7919 % 10007) + "</div>\n";
  }
  const std::string gz = gzipped(text);
  asio::io_context io;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto f = asio::co_spawn(io, inflateAll(&gz), asio::use_future);
    // run() leaves the context stopped when it runs out of work. Without restart() the next run()
    // would return at once and f.get() would wait forever.
    io.restart();
    io.run();
    bytes += f.get();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_GzipDecode)->Unit(benchmark::kMillisecond);

void BM_RequestHead(benchmark::State& state) {
  auto req = http::parseRequestHead(
      "GET http://www.example.com/a/b/c.html?x=1 HTTP/1.1\r\nUser-Agent: Mozilla/5.0 (X11; "
      "Linux x86_64)\r\nAccept: text/html,application/xhtml+xml\r\nAccept-Language: en-US\r\n"
      "Cookie: session=0123456789abcdef\r\nReferer: http://www.example.com/\r\n\r\n");
  // Parsing and framing are done once here, so the loop times only forming the head.
  const auto framing = forward::requestFraming(req.value());
  for (auto _ : state) benchmark::DoNotOptimize(forward::requestHead(req.value(), framing, true));
}
BENCHMARK(BM_RequestHead);

}  // namespace
