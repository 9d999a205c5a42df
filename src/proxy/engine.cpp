#include "proxy/engine.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "http/url.hpp"
#include "net/listener.hpp"
#include "proxy/activity_log.hpp"
#include "proxy/server.hpp"
#include "proxy/tunnel.hpp"

namespace proxy {
namespace {

constexpr std::string_view kGotRequest = "Got request %v %v %v %v";
constexpr std::string_view kNonProxy = "non-proxy request received, returning an error";
constexpr std::string_view kNonProxyAnswer =
    "This is a proxy server, does not response to non-proxy requests";
constexpr std::string_view kSendingRequest = "Sending request %v %v";
constexpr std::string_view kReadResponseError = "error read response %v %v:";
constexpr std::string_view kReceivedResponse = "Received response %v";
constexpr std::string_view kCopyingResponse = "Copying response to client %v [%d]";
constexpr std::string_view kCloseBodyError = "Can't close response body %v";
constexpr std::string_view kCopiedBytes = "Copied %v bytes to client error=%v";
constexpr std::string_view kNoError = "<nil>";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// One read from the origin body, then its write to the client, and so on.
constexpr std::size_t kCopyBufferSize = 32768;

// Fields that belong to the hop between the client and the proxy; none of them goes on.
constexpr std::string_view kHopFields[] = {"Accept-Encoding", "Proxy-Connection", "Connection",
                                           "Proxy-Authorization"};

// Answers with `status` and a plain-text body of `text` and a line feed; the framing fields come
// from the response writer.
asio::awaitable<void> errorReply(ResponseWriter& writer, int status, std::string_view text) {
  writer.header().set("Content-Type", std::string(kPlainText));
  writer.writeHeader(status);
  std::string body(text);
  body += '\n';
  // A client that has gone is noticed by the server when it finishes the response.
  (void)co_await writer.write(body);
}

// What one step of the body copy done inside the kernel came to.
enum class Step {
  Ordinary,  // not possible now: the caller reads and writes this step itself
  Moved,     // bytes moved; the copy goes on
  Ended,     // the body ended, or the copy failed (copyError says how)
};

// Moves one read's worth of body bytes from the origin's socket to the client's when both ends
// allow it now. Clears `direct` when the body will never allow it.
asio::awaitable<Step> moveStep(DirectBody*& direct, ResponseWriter& writer, std::uint64_t& copied,
                               std::optional<std::string>& copyError) {
  auto [sink, room] = co_await writer.beginDirect();
  if (!sink) co_return Step::Ordinary;
  const auto max = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyBufferSize, room));
  auto moved = co_await direct->moveTo(*sink, max);
  if (!moved) {
    (void)writer.endDirect(0, std::nullopt);
    direct = nullptr;
    co_return Step::Ordinary;
  }
  const std::size_t n = moved->read.ok() ? *moved->read : 0;
  auto put = writer.endDirect(n, moved->writeError);
  copied += n;
  if (!moved->read.ok()) {
    copyError = moved->read.error().message;
    co_return Step::Ended;
  }
  if (!put) {
    copyError = put.error().message;
    co_return Step::Ended;
  }
  co_return n == 0 ? Step::Ended : Step::Moved;
}

}  // namespace

Engine::Engine(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}

void Engine::setDial(net::DialFunc dial) { transport_->setDial(std::move(dial)); }

net::DialFunc Engine::tunnelDial() const { return transport_->dial(); }

asio::awaitable<util::Error> Engine::serve(net::tcp::acceptor& acceptor,
                                           net::ExecutorPicker pick) {
  // The engine lives until the process ends, so every connection may call back into it.
  RequestHandler handler = [this](http::Request& request, ResponseWriter& writer) {
    return handle(request, writer);
  };
  // Named, not a temporary in the co_await: GCC 12 destroys such a lambda temporary twice.
  net::AcceptFunc onAccept = [handler](net::tcp::socket socket) {
    auto ex = socket.get_executor();
    asio::co_spawn(ex, serveConnection(std::move(socket), handler),
                   net::logEscaped("client connection"));
  };
  co_return co_await net::acceptLoop(acceptor, std::move(onAccept), std::move(pick));
}

void Engine::info(std::int64_t session, std::string_view format,
                  std::initializer_list<std::string_view> values) const {
  if (verbose_) writeActivity(session, kInfoLevel, format, values);
}

void Engine::warn(std::int64_t session, std::string_view format,
                  std::initializer_list<std::string_view> values) const {
  writeActivity(session, kWarnLevel, format, values);
}

asio::awaitable<void> Engine::handle(http::Request& request, ResponseWriter& writer) {
  if (request.method == "CONNECT") {
    co_await handleConnect(*this, request, writer);
    co_return;
  }
  const std::int64_t session = nextSession();
  if (verbose_) {
    info(session, kGotRequest,
         {request.url.path, request.host, request.method, http::urlText(request.url)});
  }
  if (request.url.scheme.empty()) {
    warn(session, kNonProxy, {});
    co_await errorReply(writer, 500, kNonProxyAnswer);
    co_return;
  }

  // The transport forms the request target anew from the URL.
  request.target.clear();
  if (verbose_) info(session, kSendingRequest, {request.method, http::urlText(request.url)});
  for (std::string_view name : kHopFields) request.header.del(name);

  auto result = co_await transport_->roundTrip(request);
  if (!result) {
    info(session, kReadResponseError, {request.url.host, result.error().message});
    co_await errorReply(writer, 500, result.error().message);
    co_return;
  }
  Response& response = result.value();
  info(session, kReceivedResponse, {response.head.statusText});
  if (verbose_) {
    info(session, kCopyingResponse,
         {response.head.statusText, std::to_string(response.head.status)});
  }
  http::Header& out = writer.header();
  for (const http::Field& f : response.head.header.fields()) out.add(f.name, f.value);
  writer.writeHeader(response.head.status);

  std::uint64_t copied = 0;
  std::optional<std::string> copyError;
  if (response.body) {
    // A body of known, smaller length never needs the whole buffer.
    const std::int64_t length = response.head.contentLength;
    const std::size_t bufSize =
        length > 0 && static_cast<std::uint64_t>(length) < kCopyBufferSize
            ? static_cast<std::size_t>(length)
            : kCopyBufferSize;
    std::unique_ptr<char[]> buf(new char[bufSize]);
    // Where both ends allow it, each read-then-write happens inside the kernel instead.
    auto* direct = dynamic_cast<DirectBody*>(response.body.get());
    if (direct && !direct->movable()) direct = nullptr;
    for (;;) {
      if (direct) {
        const Step step = co_await moveStep(direct, writer, copied, copyError);
        if (step == Step::Ended) break;
        if (step == Step::Moved) continue;
      }
      auto got = co_await response.body->read(asio::buffer(buf.get(), bufSize));
      if (!got) {
        copyError = got.error().message;
        break;
      }
      if (*got == 0) break;
      auto put = co_await writer.write(std::string_view(buf.get(), *got));
      if (!put) {
        copyError = put.error().message;
        break;
      }
      copied += *put;
    }
    auto closed = co_await response.body->close();
    if (!closed) warn(session, kCloseBodyError, {closed.error().message});
  }
  if (verbose_) {
    info(session, kCopiedBytes,
         {std::to_string(copied), copyError ? std::string_view(*copyError) : kNoError});
  }
}

}  // namespace proxy
