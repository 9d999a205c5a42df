/*
 * Serves the exposition and the status page over HTTP from an event loop with its own thread.
 * `StatusServer::start` binds the address, queues `serveAll` on the loop and then starts the
 * thread. `serveAll` accepts a connection and waits for `serveOne`, which reads the head against a
 * timer, has `answer` choose the reply and writes it. `answer` does no input or output of its own
 * and gets the exposition through a callback. The destructor stops the loop before joining the
 * thread.
 */
#include "metrics/status_server.hpp"

#include "metrics/status_page.hpp"
#include "net/listener.hpp"
#include "util/strings.hpp"

namespace metrics {
namespace {

constexpr std::string_view kListenError = "metrics: %s";
constexpr std::string_view kNotFound = "404 page not found\n";
constexpr std::string_view kNotAllowed = "method not allowed: only GET is served here\n";
constexpr std::string_view kBadRequest = "malformed request\n";
constexpr std::string_view kTooLarge = "request head too large\n";

// Covers the statuses this server sends; a new one needs a case here or goes out with the phrase
// "Error".
std::string_view reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Error";
  }
}

// `extra` is placed among the header fields as it stands, so it must be whole lines, each ending
// in CR LF. The length is the body's size in bytes: 19 for the 404 text with its line feed.
Answer make(int status, std::string_view type, std::string_view body, std::string_view extra = {}) {
  Answer a;
  a.status = status;
  a.bytes = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason(status)) + "\r\n";
  a.bytes += "Content-Type: " + std::string(type) + "\r\n";
  a.bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  a.bytes += "Cache-Control: no-store\r\n";
  a.bytes += extra;
  a.bytes += "Connection: close\r\n\r\n";
  a.bytes += body;
  return a;
}

constexpr std::string_view kPlain = "text/plain; charset=utf-8";

// Reports through its references: a filled `head` is ready to answer, `tooLarge` asks for a 431,
// and an empty `head` means there is nobody to answer.
asio::awaitable<void> readHead(net::tcp::socket& sock, std::string& head, bool& tooLarge) {
  std::array<char, 1024> buf;
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), net::use_nothrow);
    head.append(buf.data(), n);
    // Searches the whole head after each read, because the empty line may be split between two
    // reads. Bare line feeds are accepted as well as CR LF. As this comes before the size check, a
    // head completed by the very read that passes `kMaxHead` is still answered.
    if (head.find("\r\n\r\n") != std::string::npos || head.find("\n\n") != std::string::npos) {
      co_return;
    }
    if (head.size() > kMaxHead) {
      tooLarge = true;
      co_return;
    }
    // The connection ended or failed before the head was complete; clearing the partial head makes
    // `serveOne` close without an answer.
    if (ec) {
      head.clear();
      co_return;
    }
  }
}

// Wraps the wait as a coroutine without a result, so that it can be raced against `readHead`.
asio::awaitable<void> expire(asio::steady_timer& timer) {
  co_await timer.async_wait(net::use_nothrow);
}

// One connection: its head within the time bound, one answer, then the close.
asio::awaitable<void> serveOne(net::tcp::socket sock, const ReadingsFunc& readings) {
  using asio::experimental::awaitable_operators::operator||;
  std::string head;
  bool tooLarge = false;
  asio::steady_timer timer(sock.get_executor(), kHeadTimeout);
  // The first to finish cancels the other. Index 0 means that `readHead` ended first, index 1 that
  // the time ran out.
  const auto done = co_await (readHead(sock, head, tooLarge) || expire(timer));
  if (done.index() == 1 || head.empty()) co_return;
  // The lambda delays `collect` and `readings` until `answer` asks for the exposition, so other
  // paths do not pay for them. Both run on the listener's thread, so `readings` must be fit to be
  // called from there.
  Answer a = tooLarge ? make(431, kPlain, kTooLarge)
                      : answer(head, [&readings] { return render(collect(), readings()); });
  co_await asio::async_write(sock, asio::buffer(a.bytes), net::use_nothrow);
  asio::error_code ignored;
  sock.shutdown(net::tcp::socket::shutdown_send, ignored);
}

// One connection at a time: a scrape is small, and a slow client is bounded by the head timer.
asio::awaitable<void> serveAll(net::tcp::acceptor acceptor, ReadingsFunc readings) {
  for (;;) {
    net::tcp::socket sock(acceptor.get_executor());
    auto [ec] = co_await acceptor.async_accept(sock, net::use_nothrow);
    // An aborted accept means that the listener is being closed, so the loop ends instead of
    // retrying.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors, or the client left before the accept: try again a little later.
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
      // Without the pause, an accept that keeps failing at once would keep this thread spinning.
      co_await pause.async_wait(net::use_nothrow);
      continue;
    }
    // Awaiting here, rather than spawning, is what keeps connections one at a time. It also keeps
    // the reference to `readings` valid, since this coroutine's frame owns the function.
    co_await serveOne(std::move(sock), readings);
  }
}

}  // namespace

// Reads only the request line; the fields after it are ignored. For "GET /metrics?x=1 HTTP/1.1"
// the spaces give the method "GET" and the target "/metrics?x=1", and cutting at the question mark
// leaves "/metrics".
Answer answer(std::string_view head, const std::function<std::string()>& render) {
  const auto lineEnd = head.find('\n');
  std::string_view line = head.substr(0, lineEnd);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto sp1 = line.find(' ');
  // A missing first space is carried over into `sp2`, so the one test of `sp2` below covers both
  // spaces.
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Refuses an empty method, a missing space and any version outside HTTP/1.x.
  if (sp1 == 0 || sp2 == std::string_view::npos || line.substr(sp2 + 1).rfind("HTTP/1.", 0) != 0) {
    return make(400, kPlain, kBadRequest);
  }
  const std::string_view method = line.substr(0, sp1);
  std::string_view path = line.substr(sp1 + 1, sp2 - sp1 - 1);
  path = path.substr(0, path.find('?'));
  // The method is checked before the path, so a POST to an unknown path gets 405 rather than 404,
  // and HEAD is refused too.
  if (method != "GET") return make(405, kPlain, kNotAllowed, "Allow: GET\r\n");
  if (path == "/metrics") return make(200, kTextFormatType, render());
  if (path == "/") return make(200, "text/html; charset=utf-8", kStatusPage);
  return make(404, kPlain, kNotFound);
}

// Binds on the caller's thread, before the new thread exists, so a listen error is returned
// directly and `endpoint_` is set before the server is handed out.
util::Result<std::unique_ptr<StatusServer>> StatusServer::start(std::string_view address,
                                                                ReadingsFunc readings) {
  std::unique_ptr<StatusServer> s(new StatusServer);
  auto acceptor = net::listen(s->loop_.get_executor(), address);
  if (!acceptor.ok()) return util::Error{util::fill(kListenError, {acceptor.error().message})};
  asio::error_code ec;
  s->endpoint_ = acceptor->local_endpoint(ec);
  // Must come before the thread starts: `run` returns at once when the loop has no work.
  asio::co_spawn(s->loop_, serveAll(std::move(acceptor.value()), std::move(readings)),
                 net::logEscaped("metrics listener"));
  // The thread keeps a pointer to `loop_`, so the object must not move; the unique_ptr holds it at
  // a fixed address.
  s->thread_ = std::thread([loop = &s->loop_] { loop->run(); });
  return s;
}

StatusServer::~StatusServer() {
  loop_.stop();
  // The thread was never started when listening failed, hence the check. Joining here ensures that
  // `loop_` is not destroyed while `run` is still using it.
  if (thread_.joinable()) thread_.join();
}

}  // namespace metrics
