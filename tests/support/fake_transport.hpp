#pragma once

// A transport that answers from a script instead of talking to origins, and records what the
// engine handed it. Replies are built by hand, field by field.

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "forward/transport.hpp"
#include "http/body.hpp"
#include "http/message.hpp"
#include "net/asio.hpp"

namespace testsupport {

/// One scripted origin answer.
struct FakeReply {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  std::string error;  ///< non-empty: the round trip fails with this text
  bool fail = false;  ///< the round trip throws (a fault inside the handler)
  int status = 200;
  std::string statusText = "200 OK";
  Fields fields;
  std::vector<std::string> pieces;  ///< the body, one piece per read
  std::string bodyError;            ///< non-empty: the read after the pieces fails with this
  std::string closeError;           ///< non-empty: closing the body fails with this
};

/// A scripted answer with the given status, fields and body pieces.
inline FakeReply reply(int status, std::string statusText, FakeReply::Fields fields,
                       std::vector<std::string> pieces) {
  FakeReply r;
  r.status = status;
  r.statusText = std::move(statusText);
  r.fields = std::move(fields);
  r.pieces = std::move(pieces);
  return r;
}

/// What the fake saw of one forwarded request.
struct SeenRequest {
  std::string method;
  std::string target;
  std::string host;
  http::Url url;
  std::vector<std::pair<std::string, std::string>> fields;
  bool close = false;
  std::int64_t contentLength = 0;
  std::string body;
  std::string bodyError;
};

/// State shared between a test and the fake transport inside the engine.
struct FakeOrigin {
  std::mutex mu;
  std::deque<FakeReply> replies;  ///< answered in order; `fallback` once they run out
  FakeReply fallback;
  std::vector<SeenRequest> seen;
  bool readBody = true;  ///< read the request body to its end before answering
  int bodiesClosed = 0;
  net::DialFunc dial;

  void push(FakeReply r) {
    std::lock_guard lock(mu);
    replies.push_back(std::move(r));
  }
  std::vector<SeenRequest> requests() {
    std::lock_guard lock(mu);
    return seen;
  }
};

/// A body served piece by piece from a script.
class FakeBody final : public http::Body {
 public:
  FakeBody(std::shared_ptr<FakeOrigin> origin, FakeReply reply)
      : origin_(std::move(origin)), reply_(std::move(reply)) {}
  asio::awaitable<util::Result<std::size_t>> read(asio::mutable_buffer buf) override {
    if (next_ < reply_.pieces.size()) {
      const std::string& p = reply_.pieces[next_];
      // A piece larger than the reader's buffer is handed out in parts.
      std::size_t n = std::min(buf.size(), p.size() - offset_);
      std::memcpy(buf.data(), p.data() + offset_, n);
      offset_ += n;
      if (offset_ == p.size()) {
        ++next_;
        offset_ = 0;
      }
      co_return n;
    }
    if (!reply_.bodyError.empty()) co_return util::Error{reply_.bodyError};
    co_return std::size_t{0};
  }
  asio::awaitable<util::Status> close() override {
    {
      std::lock_guard lock(origin_->mu);
      ++origin_->bodiesClosed;
    }
    if (!reply_.closeError.empty()) co_return util::Error{reply_.closeError};
    co_return util::okStatus();
  }

 private:
  std::shared_ptr<FakeOrigin> origin_;
  FakeReply reply_;
  std::size_t next_ = 0, offset_ = 0;
};

/// What reading a request body gave: its bytes and the error that ended it, if any.
struct ReadBody {
  std::string bytes;
  std::string error;
};

/// Reads a request body to its end in small reads, the way a transport's writing side does.
inline asio::awaitable<ReadBody> readWholeBody(http::Body* body) {
  ReadBody out;
  char buf[1000];
  for (;;) {
    auto got = co_await body->read(asio::buffer(buf));
    if (!got) {
      out.error = got.error().message;
      break;
    }
    if (*got == 0) break;
    out.bytes.append(buf, *got);
  }
  co_return out;
}

/// The transport the engine gets in tests.
class FakeTransport final : public forward::Transport {
 public:
  explicit FakeTransport(std::shared_ptr<FakeOrigin> origin) : origin_(std::move(origin)) {}

  asio::awaitable<void> roundTrip(http::Request& req,
                                  forward::ResponseHandler onResponse) override {
    auto r = co_await answer(req);
    co_await onResponse(r);
  }
  void setDial(net::DialFunc dial) override {
    std::lock_guard lock(origin_->mu);
    origin_->dial = std::move(dial);
  }
  net::DialFunc dial() const override {
    std::lock_guard lock(origin_->mu);
    return origin_->dial;
  }

 private:
  asio::awaitable<util::Result<forward::Response>> answer(http::Request& req) {
    SeenRequest seen{req.method, req.target,        req.host, req.url, {},
                     req.close,  req.contentLength, {},       {}};
    for (const auto& f : req.header.fields()) seen.fields.emplace_back(f.name, f.value);
    bool readBody;
    {
      std::lock_guard lock(origin_->mu);
      readBody = origin_->readBody;
    }
    if (readBody && req.body) {
      auto got = co_await readWholeBody(req.body);
      seen.body = std::move(got.bytes);
      seen.bodyError = std::move(got.error);
    }
    FakeReply reply;
    {
      std::lock_guard lock(origin_->mu);
      origin_->seen.push_back(std::move(seen));
      if (origin_->replies.empty()) {
        reply = origin_->fallback;
      } else {
        reply = std::move(origin_->replies.front());
        origin_->replies.pop_front();
      }
    }
    if (reply.fail) throw std::runtime_error("scripted failure");
    if (!reply.error.empty()) co_return util::Error{reply.error};
    forward::Response resp;
    resp.head.status = reply.status;
    resp.head.statusText = reply.statusText;
    for (const auto& [name, value] : reply.fields) resp.head.header.add(name, value);
    resp.body = std::make_unique<FakeBody>(origin_, std::move(reply));
    co_return std::move(resp);
  }

  std::shared_ptr<FakeOrigin> origin_;
};

}  // namespace testsupport
