#include "proxy/server.hpp"

#include <execinfo.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>

#include "http/head.hpp"
#include "log/writer.hpp"
#include "net/listener.hpp"
#include "proxy/conn_response_writer.hpp"
#include "util/strings.hpp"

namespace proxy {
namespace {

constexpr std::string_view kClosedBody = "http: invalid Read on closed Body";
constexpr std::string_view kUnexpectedEof = "unexpected EOF";
constexpr std::string_view kBadChunked = "malformed chunked encoding";
constexpr std::string_view kReadAborted = "read aborted";

// Most request body bytes the server reads and drops for OPTIONS *; one more marks the limit.
constexpr std::uint64_t kOptionsBodyLimit = 4096;
// Time a client gets to read an answer after the sending side closed, before the connection
// closes with request bytes still unread (a close with unread bytes resets the connection and can
// destroy the answer in flight).
constexpr auto kLingerBeforeClose = std::chrono::milliseconds(500);
// Most bytes of the diagnostic trace in the panic line.
constexpr std::size_t kMaxTraceBytes = 4096;
constexpr int kMaxTraceFrames = 64;

// Unlocks a StrandLock when the holding scope ends, even through an exception.
class LockHolder {
 public:
  explicit LockHolder(StrandLock& lock) : lock_(&lock) {}
  ~LockHolder() {
    if (lock_) lock_->unlock();
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

 private:
  StrandLock* lock_;
};

// The stack of the serving coroutine at the point where the failure was caught.
std::string diagnosticTrace() {
  void* frames[kMaxTraceFrames];
  int n = ::backtrace(frames, kMaxTraceFrames);
  std::string trace;
  char** symbols = ::backtrace_symbols(frames, n);
  for (int i = 0; i < n && symbols != nullptr; ++i) {
    trace += symbols[i];
    trace += '\n';
  }
  std::free(symbols);
  if (trace.size() > kMaxTraceBytes) trace.resize(kMaxTraceBytes);
  return trace;
}

enum class HeadOutcome { Ok, End, TooLarge, Bad };

// Reads the next request head within the head budget. Bytes already buffered (pipelined behind
// the last request) do not count against the budget; everything read from the socket does.
asio::awaitable<HeadOutcome> readHead(ClientConn& conn, std::optional<http::Request>& out) {
  std::size_t budget = http::kMaxHeadBytes;
  std::size_t scanned = 0;
  for (;;) {
    std::string_view view = conn.unread();
    if (std::size_t end = http::findHeadEnd(view, scanned)) {
      auto parsed = http::parseRequestHead(view.substr(0, end));
      conn.consume(end);
      if (!parsed) co_return HeadOutcome::Bad;
      out.emplace(std::move(parsed).value());
      co_return HeadOutcome::Ok;
    }
    if (budget == 0) co_return HeadOutcome::TooLarge;
    auto got = co_await conn.fill(std::min(kConnBufferSize, budget));
    if (!got) {
      // A stream that ends inside a head is a malformed head; one that ends between requests,
      // or fails, is the client going away.
      if (got.error().code == asio::error::eof && !view.empty()) co_return HeadOutcome::Bad;
      co_return HeadOutcome::End;
    }
    budget -= *got;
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
        writer.markBodyLimitHit();
      } else if (drained.failed) {
        writer.markClose();
      }
    }
    co_return true;
  }
  co_return false;
}

asio::awaitable<void> closeAfter(ClientConn& conn, bool linger) {
  co_await conn.flush();
  if (linger) {
    conn.shutdownSend();
    asio::steady_timer timer(conn.executor(), kLingerBeforeClose);
    co_await timer.async_wait(net::use_nothrow);
  }
  conn.close();
}

}  // namespace

// ---- StrandLock ----

bool StrandLock::tryLock() {
  if (held_) return false;
  held_ = true;
  return true;
}

asio::awaitable<bool> StrandLock::lock() {
  if (tryLock()) co_return true;
  auto waiter = std::make_shared<Waiter>(ex_);
  waiter->timer.expires_at(asio::steady_timer::time_point::max());
  waiters_.push_back(waiter);
  // However this wait ends (woken, cancelled, or the coroutine unwound or destroyed while
  // suspended), the queue stays sound: a waiter that leaves takes itself out, and one that leaves
  // after the lock was handed to it passes the lock on.
  struct Leave {
    StrandLock* lock;
    std::shared_ptr<Waiter> waiter;
    bool holds = false;
    ~Leave() {
      if (holds) return;
      if (waiter->woken) {
        lock->unlock();
      } else {
        auto& q = lock->waiters_;
        q.erase(std::remove(q.begin(), q.end(), waiter), q.end());
      }
    }
  } leave{this, waiter};
  co_await waiter->timer.async_wait(net::use_nothrow);
  leave.holds = waiter->woken;
  co_return leave.holds;
}

void StrandLock::unlock() {
  if (waiters_.empty()) {
    held_ = false;
    return;
  }
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  next->woken = true;
  next->timer.cancel();
}

// ---- ClientConn ----

ClientConn::ClientConn(net::tcp::socket socket)
    : socket_(std::move(socket)),
      ex_(socket_.get_executor()),
      rbuf_(new char[kConnBufferSize]),
      readLock_(ex_),
      writeLock_(ex_) {
  asio::error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  remote_ = ec ? "?" : net::endpointText(ep);
}

void ClientConn::consume(std::size_t n) {
  rbegin_ += n;
  if (rbegin_ == rend_) rbegin_ = rend_ = 0;
}

asio::awaitable<util::Result<std::size_t>> ClientConn::fill(std::size_t limit) {
  if (rcap_ - rend_ < limit) {
    const std::size_t unread = rend_ - rbegin_;
    if (rbegin_ > 0) {
      std::memmove(rbuf_.get(), rbuf_.get() + rbegin_, unread);
      rbegin_ = 0;
      rend_ = unread;
    }
    if (rcap_ - rend_ < limit) {
      // Only a head longer than the buffer gets here; the head budget bounds the growth.
      const std::size_t cap = std::max(rcap_ * 2, rend_ + limit);
      std::unique_ptr<char[]> bigger(new char[cap]);
      std::memcpy(bigger.get(), rbuf_.get(), rend_);
      rbuf_ = std::move(bigger);
      rcap_ = cap;
    }
  }
  auto [ec, n] =
      co_await socket_.async_read_some(asio::buffer(rbuf_.get() + rend_, limit), net::use_nothrow);
  if (n > 0) {
    rend_ += n;
    co_return n;
  }
  co_return util::Error{socketErrorText("read", ec), ec ? ec : asio::error::eof};
}

asio::awaitable<util::Result<std::size_t>> ClientConn::readInto(asio::mutable_buffer buf) {
  auto [ec, n] = co_await socket_.async_read_some(buf, net::use_nothrow);
  if (n > 0) co_return n;
  co_return util::Error{socketErrorText("read", ec), ec ? ec : asio::error::eof};
}

void ClientConn::shrinkReadBuffer() {
  const std::size_t unread = rend_ - rbegin_;
  if (rcap_ == kConnBufferSize || unread > kConnBufferSize) return;
  std::unique_ptr<char[]> normal(new char[kConnBufferSize]);
  std::memcpy(normal.get(), rbuf_.get() + rbegin_, unread);
  rbuf_ = std::move(normal);
  rcap_ = kConnBufferSize;
  rbegin_ = 0;
  rend_ = unread;
}

asio::awaitable<util::Status> ClientConn::write(std::string_view data) {
  if (werr_) co_return *werr_;
  if (wbuf_.capacity() < kConnBufferSize) wbuf_.reserve(kConnBufferSize);
  while (data.size() > kConnBufferSize - wbuf_.size()) {
    if (wbuf_.empty()) co_return co_await sendLocked(data);
    const std::size_t room = kConnBufferSize - wbuf_.size();
    wbuf_.append(data.substr(0, room));
    data.remove_prefix(room);
    auto st = co_await flush();
    if (!st) co_return st;
  }
  wbuf_.append(data);
  co_return util::okStatus();
}

asio::awaitable<util::Status> ClientConn::flush() {
  if (werr_) co_return *werr_;
  if (wbuf_.empty()) co_return util::okStatus();
  auto st = co_await sendLocked(wbuf_);
  wbuf_.clear();
  co_return st;
}

asio::awaitable<util::Status> ClientConn::sendNow(std::string_view data) {
  if (werr_) co_return *werr_;
  co_return co_await sendLocked(data);
}

asio::awaitable<net::tcp::socket*> ClientConn::beginDirect() {
  auto flushed = co_await flush();
  if (!flushed) co_return nullptr;
  bool locked = writeLock_.tryLock();
  if (!locked) locked = co_await writeLock_.lock();
  if (!locked) co_return nullptr;
  if (werr_) {
    writeLock_.unlock();
    co_return nullptr;
  }
  co_return &socket_;
}

util::Status ClientConn::endDirect(std::optional<asio::error_code> error) {
  if (error) werr_ = util::Error{socketErrorText("write", *error), *error};
  writeLock_.unlock();
  if (werr_) return *werr_;
  return util::okStatus();
}

asio::awaitable<util::Status> ClientConn::sendLocked(std::string_view data) {
  // (Never a co_await inside a condition: GCC 12 miscompiles some of them.)
  bool locked = writeLock_.tryLock();
  if (!locked) locked = co_await writeLock_.lock();
  if (!locked) {
    co_return util::Error{"write aborted", asio::error::operation_aborted};
  }
  LockHolder hold(writeLock_);
  if (werr_) co_return *werr_;
  auto st = co_await send(data);
  if (!st) werr_ = st.error();
  co_return st;
}

asio::awaitable<util::Status> ClientConn::send(std::string_view data) {
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data), net::use_nothrow);
  if (ec) co_return util::Error{socketErrorText("write", ec), ec};
  co_return util::okStatus();
}

std::string ClientConn::socketErrorText(std::string_view op, const asio::error_code& ec) const {
  asio::error_code lec;
  auto local = socket_.local_endpoint(lec);
  std::string text(op);
  text += " tcp ";
  text += lec ? "?" : net::endpointText(local);
  text += "->";
  text += remote_;
  text += ": ";
  text += ec ? ec.message() : "EOF";
  return text;
}

TakenOver ClientConn::release() {
  takenOver_ = true;
  TakenOver out{std::move(socket_), std::string(unread())};
  rbegin_ = rend_ = 0;
  return out;
}

void ClientConn::shutdownSend() {
  asio::error_code ignored;
  socket_.shutdown(net::tcp::socket::shutdown_send, ignored);
}

void ClientConn::close() {
  asio::error_code ignored;
  socket_.close(ignored);
}

// ---- RequestBody ----

RequestBody::RequestBody(std::shared_ptr<ClientConn> conn, const http::Request& request)
    : conn_(std::move(conn)), kind_(request.bodyKind) {
  if (kind_ == http::BodyKind::Length)
    remaining_ = static_cast<std::uint64_t>(request.contentLength);
}

asio::awaitable<util::Result<std::size_t>> RequestBody::read(asio::mutable_buffer buf) {
  auto ex = co_await asio::this_coro::executor;
  if (ex == conn_->executor()) co_return co_await readSerialised(buf);
  // A reader on another executor (a transport's writing side) reads on the connection's strand,
  // where everything else of the connection happens.
  auto result = co_await asio::co_spawn(conn_->executor(), readOnStrand(shared_from_this(), buf),
                                        asio::use_awaitable);
  co_return std::move(*result);
}

asio::awaitable<std::optional<util::Result<std::size_t>>> RequestBody::readOnStrand(
    std::shared_ptr<RequestBody> self, asio::mutable_buffer buf) {
  co_return co_await self->readSerialised(buf);
}

asio::awaitable<util::Status> RequestBody::close() {
  closed_ = true;
  co_return util::okStatus();
}

asio::awaitable<util::Result<std::size_t>> RequestBody::readSerialised(asio::mutable_buffer buf) {
  if (detached_ || closed_) co_return util::Error{std::string(kClosedBody)};
  if (failed_) co_return *failed_;
  if (ended_) co_return std::size_t{0};
  StrandLock& lock = conn_->readLock();
  bool locked = lock.tryLock();
  if (!locked) locked = co_await lock.lock();
  if (!locked) {
    co_return util::Error{std::string(kReadAborted), asio::error::operation_aborted};
  }
  LockHolder hold(lock);
  // Another reader may have moved the body on while this one waited.
  if (detached_) co_return util::Error{std::string(kClosedBody)};
  if (failed_) co_return *failed_;
  if (ended_) co_return std::size_t{0};
  co_return co_await readLocked(buf);
}

util::Error RequestBody::fail(util::Error e) {
  // A cancelled read leaves the body where it was; anything else ends it for good.
  if (e.code != asio::error::operation_aborted) failed_ = e;
  return e;
}

asio::awaitable<util::Result<std::size_t>> RequestBody::readLocked(asio::mutable_buffer buf) {
  if (expectContinue_ && !continueSent_ && !responseStarted_) {
    continueSent_ = true;
    auto st = co_await conn_->sendNow(kContinueLine);
    if (!st) co_return fail(st.error());
  }
  auto* out = static_cast<char*>(buf.data());
  ClientConn& c = *conn_;
  switch (kind_) {
    case http::BodyKind::Empty:
      ended_ = true;
      co_return std::size_t{0};

    case http::BodyKind::Length:
    case http::BodyKind::UntilClose: {
      const bool byLength = kind_ == http::BodyKind::Length;
      if (byLength && remaining_ == 0) {
        ended_ = true;
        co_return std::size_t{0};
      }
      std::size_t want = buf.size();
      if (byLength) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, remaining_));
      std::size_t n = 0;
      if (!c.unread().empty()) {
        n = std::min(want, c.unread().size());
        std::memcpy(out, c.unread().data(), n);
        c.consume(n);
      } else {
        // A large read goes straight to the caller; a small one fills the buffer, which may also
        // take in the start of a pipelined request.
        // (Two statements: GCC 12 destroys the result of a co_await inside ?: twice.)
        util::Result<std::size_t> got{std::size_t{0}};
        if (want >= kConnBufferSize) {
          got = co_await c.readInto(asio::buffer(out, want));
        } else {
          got = co_await c.fill(kConnBufferSize);
        }
        if (!got) {
          if (got.error().code == asio::error::eof) {
            if (byLength)
              co_return fail(util::Error{std::string(kUnexpectedEof), asio::error::eof});
            ended_ = true;
            co_return std::size_t{0};
          }
          co_return fail(got.error());
        }
        if (want >= kConnBufferSize) {
          n = *got;
        } else {
          n = std::min(want, c.unread().size());
          std::memcpy(out, c.unread().data(), n);
          c.consume(n);
        }
      }
      if (byLength) {
        remaining_ -= n;
        if (remaining_ == 0) ended_ = true;
      }
      co_return n;
    }

    case http::BodyKind::Chunked:
      for (;;) {
        if (pending_ > 0) {
          const std::size_t n = std::min({pending_, buf.size(), c.unread().size()});
          std::memcpy(out, c.unread().data(), n);
          c.consume(n);
          pending_ -= n;
          co_return n;
        }
        auto step = chunks_.next(c.unread());
        switch (step.status) {
          case http::ChunkedDecoder::Status::Data:
            // The decoded bytes stay in the read buffer until the caller takes them.
            c.consume(step.consumed - step.data.size());
            pending_ = step.data.size();
            continue;
          case http::ChunkedDecoder::Status::Done:
            c.consume(step.consumed);
            ended_ = true;
            co_return std::size_t{0};
          case http::ChunkedDecoder::Status::Bad:
            co_return fail(util::Error{std::string(kBadChunked)});
          case http::ChunkedDecoder::Status::NeedMore: {
            c.consume(step.consumed);
            auto got = co_await c.fill(kConnBufferSize);
            if (!got) {
              if (got.error().code == asio::error::eof) {
                co_return fail(util::Error{std::string(kUnexpectedEof), asio::error::eof});
              }
              co_return fail(got.error());
            }
            continue;
          }
        }
      }
  }
  co_return std::size_t{0};
}

asio::awaitable<RequestBody::Drained> RequestBody::drain(std::uint64_t limit) {
  Drained d;
  if (detached_ || ended_ || failed_) {
    d.failed = failed_.has_value();
    co_return d;
  }
  StrandLock& lock = conn_->readLock();
  bool locked = lock.tryLock();
  if (!locked) locked = co_await lock.lock();
  if (!locked) {
    d.failed = true;
    co_return d;
  }
  // The lock is held for the whole drain, and the body is closed to other readers after it, so a
  // reader elsewhere (a transport still sending the body on) gets an unbroken start of the body,
  // never pieces with dropped bytes in between.
  LockHolder hold(lock);
  char scratch[kConnBufferSize];
  while (d.bytes < limit && !ended_ && !detached_) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof scratch, limit - d.bytes));
    auto got = co_await readLocked(asio::buffer(scratch, want));
    if (!got) {
      d.failed = true;
      break;
    }
    if (*got == 0) break;
    d.bytes += *got;
  }
  if (d.bytes > 0) closed_ = true;
  co_return d;
}

// ---- serving ----

asio::awaitable<void> serveConnection(net::tcp::socket socket, RequestHandler handler) {
  auto conn = std::make_shared<ClientConn>(std::move(socket));
  for (;;) {
    std::optional<http::Request> parsed;
    const HeadOutcome outcome = co_await readHead(*conn, parsed);
    switch (outcome) {
      case HeadOutcome::Ok:
        break;
      case HeadOutcome::End:
        conn->close();
        co_return;
      case HeadOutcome::TooLarge:
        co_await conn->sendNow(kTooLargeLine);
        co_await closeAfter(*conn, true);
        co_return;
      case HeadOutcome::Bad:
        co_await conn->sendNow(kBadRequestLine);
        conn->close();
        co_return;
    }
    conn->shrinkReadBuffer();
    http::Request& req = *parsed;
    auto body = std::make_shared<RequestBody>(conn, req);
    req.body = body;
    ConnResponseWriter writer(*conn, req, body.get());

    std::string failure;
    try {
      const bool answered = co_await answerHere(req, *body, writer);
      if (!answered) co_await handler(req, writer);
      co_await writer.finish();
    } catch (...) {
      failure = net::exceptionText(std::current_exception());
      failure = util::fill(kPanicLine, {conn->remoteText(), failure, diagnosticTrace()});
    }
    body->detach();
    if (!failure.empty()) {
      logging::writeLine(failure);
      if (!conn->takenOver()) conn->close();
      co_return;
    }
    if (conn->takenOver()) co_return;
    // Body bytes still on the wire cannot be told apart from the next request.
    const bool bodyLeft = body->hasContent() && !body->ended();
    if (writer.closeAfterResponse() || conn->writeError() || bodyLeft) {
      co_await closeAfter(*conn, !conn->writeError() && (writer.bodyLimitHit() || bodyLeft));
      co_return;
    }
  }
}

}  // namespace proxy
