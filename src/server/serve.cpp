#include "server/serve.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <optional>

#include "http/head.hpp"
#include "log/writer.hpp"
#include "metrics/counters.hpp"
#include "server/client_conn.hpp"
#include "server/conn_response_writer.hpp"
#include "server/request_body.hpp"
#include "util/strings.hpp"
#include "util/system.hpp"

namespace server {
namespace {

// Most request body bytes the server reads and drops for OPTIONS *; one more marks the limit.
constexpr std::uint64_t kOptionsBodyLimit = 4096;
// Time a client gets to read an answer after the sending side closed, before the connection
// closes with request bytes still unread (a close with unread bytes resets the connection and can
// destroy the answer in flight).
constexpr auto kLingerBeforeClose = std::chrono::milliseconds(500);
// Most bytes of the diagnostic trace in the panic line.
constexpr std::size_t kMaxTraceBytes = 4096;
constexpr int kMaxTraceFrames = 64;

// The stack of the serving coroutine at the point where the failure was caught.
std::string diagnosticTrace() {
  std::string trace = util::stackTrace(kMaxTraceFrames);
  if (trace.size() > kMaxTraceBytes) trace.resize(kMaxTraceBytes);
  return trace;
}

enum class HeadOutcome { Ok, End, TooLarge, MemorySpent, Bad };

// Ends the bounds of the head being read however the read ends.
class HeadScope {
 public:
  explicit HeadScope(ClientConn& conn) : conn_(conn) {}
  ~HeadScope() { conn_.headEnds(complete_); }
  HeadScope(const HeadScope&) = delete;
  HeadScope& operator=(const HeadScope&) = delete;
  void complete() { complete_ = true; }

 private:
  ClientConn& conn_;
  bool complete_ = false;
};

// Reads the next request head within the head budget. Bytes already buffered (pipelined behind
// the last request) do not count against the budget; everything read from the socket does. The
// head's time bound starts at once when `startNow` or bytes of it are buffered, else with its
// first byte.
asio::awaitable<HeadOutcome> readHead(ClientConn& conn, ConnSet::Member& member,
                                      std::optional<http::Request>& out, bool startNow) {
  std::size_t budget = http::kMaxHeadBytes;
  std::size_t scanned = 0;
  http::ReadBuffer& rb = conn.buffer();
  HeadScope scope(conn);
  if (startNow || !rb.empty()) conn.headBegins();
  for (;;) {
    std::string_view view = rb.view();
    if (std::size_t end = http::findHeadEnd(view, scanned)) {
      auto parsed = http::parseRequestHead(view.substr(0, end));
      rb.consume(end);
      if (!parsed) co_return HeadOutcome::Bad;
      out.emplace(std::move(parsed).value());
      scope.complete();
      co_return HeadOutcome::Ok;
    }
    if (budget == 0) co_return HeadOutcome::TooLarge;
    // The buffer grows only once it is full: what a head holds stays close to its length.
    std::size_t want = std::min(kConnBufferSize, budget);
    const std::size_t room = rb.capacity() - rb.size();
    if (room > 0) want = std::min(want, room);
    if (!conn.roomForHead(want)) co_return HeadOutcome::MemorySpent;
    const std::size_t before = rb.size();
    auto got = co_await conn.fillUpTo(want);
    if (!got) {
      // A stream that ends inside a head is a malformed head; one that ends between requests,
      // or fails, is the client going away.
      if (got.error().code == asio::error::eof && !view.empty()) co_return HeadOutcome::Bad;
      co_return HeadOutcome::End;
    }
    conn.headBegins();
    member.requestBegins();
    budget -= rb.size() - before;
  }
}

// The answers the server gives itself; false when the request goes to the handler.
asio::awaitable<bool> answerHere(http::Request& req, RequestBody& body,
                                 ConnResponseWriter& writer) {
  const std::string_view expect = req.header.get("Expect");
  if (!expect.empty()) {
    if (!util::hasToken(expect, "100-continue")) {
      writer.header().set("Connection", "close");
      writer.writeHeader(417);
      writer.markClose();
      co_return true;
    }
    if (req.contentLength == 0) {
      writer.header().set("Connection", "close");
      writer.writeHeader(400);
      writer.markClose();
      co_return true;
    }
    if (req.atLeast(1, 1)) body.expectContinue();
    req.header.del("Expect");
  }
  if (req.method == "OPTIONS" && req.target == "*") {
    writer.header().set("Content-Length", "0");
    if (req.contentLength != 0) {
      auto drained = co_await body.drain(kOptionsBodyLimit + 1);
      if (drained.bytes > kOptionsBodyLimit) {
        writer.markClose(true);
      } else if (drained.failed) {
        writer.markClose();
      }
    }
    co_return true;
  }
  co_return false;
}

asio::awaitable<void> closeAfter(ClientConn& conn, bool linger) {
  (void)co_await conn.flush();  // the connection closes whether or not the bytes went out
  if (linger) {
    conn.shutdownSend();
    asio::steady_timer timer(conn.executor(), kLingerBeforeClose);
    co_await timer.async_wait(net::use_nothrow);
  }
  conn.close();
}

// The access line of one request, when the server keeps an access log.
class AccessEntry {
 public:
  explicit AccessEntry(logging::AccessLog* log) : log_(log) {
    if (log_) {
      start_ = std::chrono::system_clock::now();
      steadyStart_ = std::chrono::steady_clock::now();
    }
  }
  bool on() const { return log_ != nullptr; }
  logging::AccessRecord& record() { return r_; }
  // Writes the line; the duration runs from the entry's making.
  void write(const ClientConn& conn) { write(conn.remoteText()); }
  void write(const std::string& client) {
    r_.start = start_;
    r_.client = client;
    r_.duration = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - steadyStart_);
    log_->write(logging::accessLine(r_));
  }

 private:
  logging::AccessLog* log_;
  logging::AccessRecord r_;
  std::chrono::system_clock::time_point start_;
  std::chrono::steady_clock::time_point steadyStart_;
};

// A request the server answers with a raw line, before any request exists: logged without method
// and target.
void logRawAnswer(logging::AccessLog* log, const ClientConn& conn, int status,
                  std::string_view error) {
  AccessEntry entry(log);
  if (!entry.on()) return;
  auto& r = entry.record();
  r.status = status;
  r.error = error;
  if (conn.writeError()) r.error = conn.writeError()->message;
  entry.write(conn);
}

// Fills the access record of a request whose connection the handler took over from what the
// handler noted; `writeError` is the connection's write failure from before, if any.
void noteTakenOver(logging::AccessRecord& r, AccessNote& note, const std::string* writeError) {
  r.tunnel = note.tunnel;
  r.status = note.status;
  r.toClient = note.toClient;
  r.fromClient = note.fromClient;
  r.outgoing = std::move(note.outgoing);
  r.error = std::move(note.error);
  if (r.error.empty() && writeError != nullptr) r.error = *writeError;
}

// The server's part in a connection that runs on alone: its count among the served ones and its
// access line, kept only when an access log is.
class AloneEnd final : public ConnEnd {
 public:
  // `countedMethod` is set when the metrics count requests: the tunnel's is counted at its end.
  AloneEnd(ConnSet::Hold hold, std::optional<AccessEntry> entry, AccessNote note,
           std::string client, std::optional<std::string> writeError,
           std::optional<std::string> countedMethod)
      : hold_(std::move(hold)),
        entry_(std::move(entry)),
        note_(std::move(note)),
        client_(std::move(client)),
        writeError_(std::move(writeError)),
        countedMethod_(std::move(countedMethod)) {
    // The client connection stays open while it runs alone, after its serving coroutine ended.
    if (countedMethod_) clientOpen_.emplace(metrics::Event::ClientOpen);
  }

  AccessNote* accessNote() override { return entry_ || countedMethod_ ? &note_ : nullptr; }
  void end() override {
    if (countedMethod_) {
      metrics::countRequest(*countedMethod_, note_.tunnel ? 200 : note_.status, true,
                            note_.toClient, note_.fromClient, {});
      countedMethod_.reset();
    }
    if (!entry_) return;
    noteTakenOver(entry_->record(), note_, writeError_ ? &*writeError_ : nullptr);
    entry_->write(client_);
    entry_.reset();
  }

 private:
  ConnSet::Hold hold_;
  std::optional<AccessEntry> entry_;
  AccessNote note_;
  std::string client_;
  std::optional<std::string> writeError_;
  std::optional<std::string> countedMethod_;
  std::optional<metrics::Gauge> clientOpen_;
};

asio::awaitable<void> serveRequests(ClientConn& conn, ConnSet::Member& member,
                                    RequestHandler& handler, const ServeOptions& options) {
  // The first head is timed from the connection's start: a client that connects and says nothing
  // is bounded too. Later ones start with their first byte.
  bool first = true;
  for (;;) {
    // Bytes already read are a request under way: it is served even while the server drains.
    if (conn.buffer().empty() && !member.waitForRequest()) {
      conn.close();
      co_return;
    }
    std::optional<http::Request> parsed;
    const HeadOutcome outcome = co_await readHead(conn, member, parsed, first);
    first = false;
    switch (outcome) {
      case HeadOutcome::Ok:
        break;
      case HeadOutcome::End:
        conn.close();
        co_return;
      case HeadOutcome::TooLarge:
      case HeadOutcome::MemorySpent:
        (void)co_await conn.sendNow(kTooLargeLine);
        logRawAnswer(options.accessLog, conn, 413,
                     outcome == HeadOutcome::TooLarge ? kHeadTooLargeError : kHeadMemorySpentError);
        co_await closeAfter(conn, true);
        co_return;
      case HeadOutcome::Bad:
        (void)co_await conn.sendNow(kBadRequestLine);
        logRawAnswer(options.accessLog, conn, 400, kBadHeadError);
        conn.close();
        co_return;
    }
    http::Request& req = *parsed;
    RequestBody body(conn, req);
    req.body = &body;
    ConnResponseWriter writer(conn, req, &body);
    AccessEntry entry(options.accessLog);
    AccessNote note;
    const bool counting = metrics::enabled();
    const auto began =
        counting ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    // The note tells what the server no longer sees of a tunnel: its status and bytes.
    if (counting) writer.setAccessNote(&note);
    if (entry.on()) {
      // Taken now: the handler may rewrite the target it forwards.
      entry.record().method = req.method;
      entry.record().target = req.target;
      note.logged = true;
      writer.setAccessNote(&note);
    }

    std::string failure;
    std::string thrown;
    try {
      const bool answered = co_await answerHere(req, body, writer);
      if (!answered) co_await handler(req, writer);
      co_await writer.finish();
    } catch (...) {
      thrown = net::exceptionText(std::current_exception());
      failure = util::fill(kPanicLine, {conn.remoteText(), thrown, diagnosticTrace()});
    }
    body.detach();
    req.body = nullptr;
    if (RunAlone alone = writer.takeAloneRun(); alone && failure.empty()) {
      // The connection lives on without this coroutine: the access line and the request's count
      // wait for its end.
      std::optional<AccessEntry> kept;
      if (entry.on()) kept.emplace(std::move(entry));
      std::optional<std::string> writeError;
      if (conn.writeError()) writeError = conn.writeError()->message;
      alone(std::make_unique<AloneEnd>(
          member.hold(), std::move(kept), std::move(note), conn.remoteText(), std::move(writeError),
          counting ? std::optional<std::string>(req.method) : std::nullopt));
      co_return;
    }
    if (counting) {
      if (conn.takenOver()) {
        // An opened tunnel was answered with the 200 line.
        metrics::countRequest(req.method, note.tunnel ? 200 : note.status, true, note.toClient,
                              note.fromClient, {});
      } else {
        metrics::countRequest(req.method, writer.status(), false, writer.bodyWritten(),
                              body.received(), std::chrono::steady_clock::now() - began);
      }
    }
    if (entry.on()) {
      auto& r = entry.record();
      if (conn.takenOver()) {
        noteTakenOver(r, note, nullptr);
      } else {
        r.status = writer.status();
        r.toClient = writer.bodyWritten();
        r.fromClient = body.received();
        r.outgoing = std::move(note.outgoing);
        r.error = std::move(note.error);
      }
      if (!thrown.empty()) {
        r.error = std::move(thrown);
      } else if (conn.idleClosed()) {
        // Whatever failed after the close, the close is the cause.
        r.error = kIdleClosedError;
      } else if (r.error.empty() && conn.writeError()) {
        r.error = conn.writeError()->message;
      }
      entry.write(conn);
    }
    if (!failure.empty()) {
      logging::writeLine(failure);
      if (!conn.takenOver()) conn.close();
      co_return;
    }
    if (conn.takenOver()) co_return;
    // Body bytes still on the wire cannot be told apart from the next request.
    const bool bodyLeft = body.hasContent() && !body.ended();
    if (writer.closeAfterResponse() || conn.writeError() || bodyLeft) {
      // A cut response closes at once: a linger would first end the stream as a whole body ends.
      const bool linger = writer.ending() != ConnResponseWriter::Ending::Cut &&
                          (writer.ending() == ConnResponseWriter::Ending::CloseLinger || bodyLeft);
      co_await closeAfter(conn, !conn.writeError() && linger);
      co_return;
    }
  }
}

// Serves the requests, and ends the watches over the connection when they are done.
asio::awaitable<void> serveWatched(ClientConn& conn, ConnSet::Member& member,
                                   RequestHandler& handler, const ServeOptions& options) {
  co_await serveRequests(conn, member, handler, options);
  conn.idleWatch().stop();
  conn.headDeadline().stop();
}

// Closes the connection once it moved no byte for `limit` (zero: never); everything waiting on it
// then ends.
asio::awaitable<void> closeWhenIdle(ClientConn& conn, std::chrono::milliseconds limit) {
  if (limit.count() <= 0) co_return;
  const bool idle = co_await conn.idleWatch().run(limit);
  if (idle) conn.closeIdle();
}

// Closes the connection once a request head was not complete by its deadline (when heads are
// timed); the head's read then ends as if the client had gone.
asio::awaitable<void> closeWhenHeadLate(ClientConn& conn) {
  if (!conn.headsTimed()) co_return;
  const bool late = co_await conn.headDeadline().run();
  if (late) conn.close();
}

}  // namespace

asio::awaitable<void> serveConnection(net::tcp::socket socket, RequestHandler handler) {
  co_await serveConnection(std::move(socket), std::move(handler), ServeOptions{});
}

asio::awaitable<void> serveConnection(net::tcp::socket socket, RequestHandler handler,
                                      ServeOptions options) {
  ClientConn conn(std::move(socket));
  const metrics::Gauge open(metrics::Event::ClientOpen);
  conn.boundHeads(options.headTimeout, options.headMemory);
  ConnSet::Member member(options.connections, conn);
  if (options.idleTimeout.count() > 0 || conn.headsTimed()) {
    using asio::experimental::awaitable_operators::operator&&;
    co_await (serveWatched(conn, member, handler, options) &&
              closeWhenIdle(conn, options.idleTimeout) && closeWhenHeadLate(conn));
  } else {
    co_await serveRequests(conn, member, handler, options);
  }
}

}  // namespace server
