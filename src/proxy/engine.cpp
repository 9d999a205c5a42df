#include "proxy/engine.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "forward/origin_conn.hpp"
#include "http/url.hpp"
#include "log/writer.hpp"
#include "metrics/counters.hpp"
#include "net/listener.hpp"
#include "net/sockets.hpp"
#include "net/splice.hpp"
#include "server/serve.hpp"
#include "tunnel/tunnel.hpp"
#include "util/strings.hpp"

using namespace asio::experimental::awaitable_operators;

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
constexpr std::string_view kClientRefused = "WARN: refused client %s: not in %s";
constexpr std::string_view kClientsNotLogged = " (%d more refused since the last such line)";
constexpr std::string_view kNonProxyError = "non-proxy request";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// One read from the origin body, then its write to the client, and so on; also the most a move
// inside the kernel takes at once.
constexpr std::size_t kCopyBufferSize = 32768;

// Fields that belong to the hop between the client and the proxy; none of them goes on.
constexpr std::string_view kHopFields[] = {"Accept-Encoding", "Proxy-Connection", "Connection",
                                           "Proxy-Authorization"};

// Answers with `status` and a plain-text body of `text` and a line feed; the framing fields come
// from the response writer.
asio::awaitable<void> errorReply(server::ResponseWriter& writer, int status,
                                 std::string_view text) {
  writer.header().set("Content-Type", std::string(kPlainText));
  writer.writeHeader(status);
  std::string body(text);
  body += '\n';
  // A client that has gone is noticed by the server when it finishes the response.
  (void)co_await writer.write(body);
}

// What copying a body came to: the bytes that reached the client and the error that ended it.
struct Copied {
  std::uint64_t bytes = 0;
  std::optional<std::string> error;
};

// Moves the next bytes of `body` from the origin's socket to the client's inside the kernel, when
// both ends are plain TCP sockets with nothing buffered in between. Empty when they are not (the
// caller reads and writes this step itself; `possible` is cleared when they never will be);
// otherwise whether the copy is over.
asio::awaitable<std::optional<bool>> moveDirect(http::Body& body, server::ResponseWriter& writer,
                                                Copied& c, bool& possible) {
  const http::DirectSource from = body.directSource();
  if (from.socket == nullptr) co_return std::nullopt;
  const server::DirectSink to = co_await writer.directSink();
  if (to.socket == nullptr) co_return std::nullopt;
  const auto max =
      static_cast<std::size_t>(std::min<std::uint64_t>({kCopyBufferSize, from.max, to.room}));
  auto r = co_await net::spliceChunk(*from.socket, *to.socket, max);
  if (r.unsupported) {
    possible = false;
    co_return std::nullopt;
  }
  auto got = body.directMoved(r.moved, r.ended, r.readError);
  std::optional<asio::error_code> writeError;
  if (r.writeError) writeError = r.writeError;
  auto put = writer.directWritten(r.moved, writeError);
  c.bytes += r.moved;
  if (!got) {
    c.error = got.error().message;
    co_return true;
  }
  if (!put) {
    c.error = put.error().message;
    co_return true;
  }
  co_return *got == 0;
}

// Copies `body` to the client, each step inside the kernel where both ends allow it.
asio::awaitable<Copied> copyBody(http::Body& body, server::ResponseWriter& writer,
                                 std::int64_t length) {
  Copied c;
  // A body of known, smaller length never needs the whole buffer.
  const std::size_t bufSize = length > 0 && static_cast<std::uint64_t>(length) < kCopyBufferSize
                                  ? static_cast<std::size_t>(length)
                                  : kCopyBufferSize;
  std::unique_ptr<char[]> buf;
  bool direct = true;
  for (;;) {
    if (direct) {
      const std::optional<bool> over = co_await moveDirect(body, writer, c, direct);
      if (over && *over) break;
      if (over) continue;
    }
    if (!buf) buf.reset(new char[bufSize]);
    auto got = co_await body.read(asio::buffer(buf.get(), bufSize));
    if (!got) {
      c.error = got.error().message;
      break;
    }
    if (*got == 0) break;
    auto put = co_await writer.write(std::string_view(buf.get(), *got));
    if (!put) {
      c.error = put.error().message;
      break;
    }
    c.bytes += *put;
  }
  co_return c;
}

// Runs `op`, handing back what it threw instead of throwing: the operand of a race must end
// without an exception for the race to end with it.
asio::awaitable<std::exception_ptr> caught(asio::awaitable<void> op) {
  try {
    co_await std::move(op);
  } catch (...) {
    co_return std::current_exception();
  }
  co_return nullptr;
}

// Waits for the client to go away while its request is served (the origin's answer awaited, or
// its body); returns then. When the client sends more instead (a next request), it waits until
// the round trip beside it ends and cancels it.
asio::awaitable<void> watchClient(server::ResponseWriter& writer) {
  // Being cancelled is how the watch ends after every answer: it returns instead of throwing.
  co_await asio::this_coro::throw_if_cancelled(false);
  // (A statement of its own: GCC 12 miscompiles a co_await inside a condition.)
  const bool gone = co_await writer.clientGone();
  if (gone) co_return;
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return;
  asio::steady_timer never(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  co_await never.async_wait(net::use_nothrow);
}

}  // namespace

Engine::Engine(EngineConfig config)
    : transport_(std::move(config.transport)),
      log_(config.verbose),
      settings_(config.settings ? std::move(config.settings)
                                : std::make_shared<const config::Settings>()),
      accessLog_(std::move(config.accessLog)),
      heads_(std::make_unique<server::HeadMemory>(settings_->headMemory)) {
  if (config.dial) transport_->setDial(std::move(config.dial));
  net::DialFunc dial = transport_->dial();
  const upstream::TunnelUpstream up = upstream::tunnelUpstream(config.env);
  if (up.kind == upstream::UpstreamKind::None) {
    tunnelDial_ = tunnel::directTunnelDial(std::move(dial));
  } else {
    tunnelDial_ = tunnel::upstreamTunnelDial(
        up, std::move(dial),
        up.kind == upstream::UpstreamKind::Tls ? forward::makeTlsClientContext() : nullptr);
  }
}

bool Engine::admit(net::tcp::socket& socket) {
  if (settings_->allowClients.empty()) return true;
  asio::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (!ec && net::anyContains(settings_->allowClients, peer.address())) return true;
  // Nothing is read from a refused client: the connection closes as it was accepted.
  socket.close(ec);
  metrics::count(metrics::Event::ClientRefused);
  std::uint64_t notLogged = 0;
  if (refusals_.admit(util::RateLimiter::Clock::now(), notLogged)) {
    std::string line = util::fill(
        kClientRefused, {ec ? std::string("?") : net::endpointText(peer), config::kAllowClients});
    if (notLogged > 0) line += util::fill(kClientsNotLogged, {std::to_string(notLogged)});
    logging::writeLine(line);
  }
  return false;
}

asio::awaitable<util::Error> Engine::serve(net::tcp::acceptor& acceptor,
                                           server::ConnSet* connections) {
  // The engine lives until the process ends, so every connection may call back into it.
  server::RequestHandler handler = [this](http::Request& request, server::ResponseWriter& writer) {
    return handle(request, writer);
  };
  // Named, not a temporary in the co_await: GCC 12 destroys such a lambda temporary twice.
  server::ServeOptions options;
  options.idleTimeout = settings_->idleTimeout;
  options.headTimeout = settings_->headTimeout;
  options.headMemory = heads_.get();
  options.accessLog = accessLog_.get();
  options.connections = connections;
  net::AcceptFunc onAccept = [this, handler, options](net::tcp::socket socket) {
    metrics::count(metrics::Event::ClientAccepted);
    if (!admit(socket)) return;
    auto ex = socket.get_executor();
    asio::co_spawn(ex, server::serveConnection(std::move(socket), handler, options),
                   net::logEscaped("client connection"));
  };
  net::AcceptErrorFunc onError = [](const asio::error_code& ec) {
    const bool descriptors =
        ec == asio::error::no_descriptors || ec == std::errc::too_many_files_open_in_system;
    metrics::count(metrics::slot::acceptError(descriptors ? metrics::AcceptError::Descriptors
                                                          : metrics::AcceptError::Other));
  };
  co_return co_await net::acceptLoop(acceptor, std::move(onAccept), std::move(onError),
                                     net::acceptBatch(net::eventLoopCount(settings_->eventLoops)));
}

asio::awaitable<void> Engine::handle(http::Request& request, server::ResponseWriter& writer) {
  if (request.method == "CONNECT") {
    co_await tunnel::handleConnect(log_, tunnelDial(), request, writer, settings_);
    co_return;
  }
  const std::int64_t session = log_.nextSession();
  if (log_.verbose()) {
    log_.info(session, kGotRequest,
              {request.url.path, request.host, request.method, http::urlText(request.url)});
  }
  if (request.url.scheme.empty()) {
    log_.warn(session, kNonProxy, {});
    if (auto* note = writer.accessNote()) note->error = kNonProxyError;
    co_await errorReply(writer, 500, kNonProxyAnswer);
    co_return;
  }

  // The transport forms the request target anew from the URL.
  request.target.clear();
  if (log_.verbose()) {
    log_.info(session, kSendingRequest, {request.method, http::urlText(request.url)});
  }
  for (std::string_view name : kHopFields) request.header.del(name);

  // What the handler needs, on this frame: the handler holds one pointer to it, small enough
  // for std::function to keep without an allocation. The round trip that calls it is awaited
  // below, within this frame's life.
  struct RelayTo {
    Engine* engine;
    std::int64_t session;
    server::ResponseWriter* writer;
    http::Request* request;
  } to{this, session, &writer, &request};
  // Named, not a temporary in the co_await (GCC 12).
  forward::ResponseHandler relay = [&to](util::Result<forward::Response>& result) {
    return to.engine->relayResponse(to.session, *to.writer, *to.request, result);
  };
  // A client that goes away while its request is served abandons it, whether the origin has not
  // answered yet or its body stalls: the round trip is cancelled (its origin connection closed)
  // and the client connection closed.
  auto outcome =
      co_await (caught(transport_->roundTrip(request, std::move(relay))) || watchClient(writer));
  if (outcome.index() == 0) {
    // A failure inside the round trip is the server's to log, as any other in the handler.
    if (auto failure = std::get<0>(outcome)) std::rethrow_exception(failure);
  } else {
    if (auto* note = writer.accessNote()) note->error = tunnel::kClientLeft;
    auto taken = writer.takeOver();
    if (taken) {
      asio::error_code ignored;
      taken->socket.close(ignored);
    }
  }
}

asio::awaitable<void> Engine::relayResponse(std::int64_t session, server::ResponseWriter& writer,
                                            http::Request& request,
                                            util::Result<forward::Response>& result) {
  server::AccessNote* note = writer.accessNote();
  if (!result) {
    if (note) note->error = result.error().message;
    log_.info(session, kReadResponseError, {request.url.host, result.error().message});
    const int status = net::isDestinationDenied(result.error().code) ? 403 : 500;
    co_await errorReply(writer, status, result.error().message);
    co_return;
  }
  forward::Response& response = result.value();
  if (note && note->logged && response.outgoing) note->outgoing = response.outgoing();
  log_.info(session, kReceivedResponse, {response.head.statusText});
  if (log_.verbose()) {
    log_.info(session, kCopyingResponse,
              {response.head.statusText, std::to_string(response.head.status)});
  }
  // Handed over whole: a head of many fields is not copied field by field.
  writer.header().append(std::move(response.head.header));
  writer.writeHeader(response.head.status);

  Copied copied;
  if (response.body) {
    if (response.head.bodyKind != http::BodyKind::Empty) {
      copied = co_await copyBody(*response.body, writer, response.head.contentLength);
    }
    // What reached the client is not the whole body: it must not end like one.
    if (copied.error) writer.abort();
    if (note && copied.error) note->error = *copied.error;
    auto closed = co_await response.body->close();
    if (!closed) log_.warn(session, kCloseBodyError, {closed.error().message});
  }
  if (log_.verbose()) {
    log_.info(
        session, kCopiedBytes,
        {std::to_string(copied.bytes), copied.error ? std::string_view(*copied.error) : kNoError});
  }
}

}  // namespace proxy
