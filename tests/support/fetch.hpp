#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "forward/transport.hpp"
#include "http/message.hpp"

namespace testsupport {

/// What one round trip through a transport gave.
struct Fetched {
  std::optional<std::string> error;  ///< the round trip failed with this text
  http::ResponseHead head;
  std::string body;
  std::optional<std::string> bodyError;  ///< reading or closing the body failed
};

/// Reads the response of a round trip into `f` (its body to the end, or `limit` bytes), then
/// closes the body.
inline asio::awaitable<void> takeResponse(util::Result<forward::Response>& r, Fetched& f,
                                          std::size_t limit) {
  if (!r.ok()) {
    f.error = r.error().message;
    co_return;
  }
  f.head = std::move(r->head);
  std::vector<char> buf(32768);
  while (f.body.size() < limit) {
    auto n = co_await r->body->read(
        asio::buffer(buf.data(), std::min(buf.size(), limit - f.body.size())));
    if (!n.ok()) {
      f.bodyError = n.error().message;
      break;
    }
    if (*n == 0) break;
    f.body.append(buf.data(), *n);
  }
  auto st = co_await r->body->close();
  if (!st.ok()) f.bodyError = "close: " + st.error().message;
}

/// One round trip through `t`, its body read to the end (or `limit` bytes), then closed.
inline asio::awaitable<Fetched> fetch(forward::Transport* t, http::Request req,
                                      std::size_t limit = std::string::npos) {
  Fetched f;
  forward::ResponseHandler take = [&f, limit](util::Result<forward::Response>& r) {
    return takeResponse(r, f, limit);
  };
  co_await t->roundTrip(req, std::move(take));
  co_return f;
}

}  // namespace testsupport
