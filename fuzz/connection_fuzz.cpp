// Whole client connections. The proxy engine serves on 127.0.0.1 the way it runs (two event loops,
// connections dealt out in turn) with a scripted transport in place of origins, and tunnels dial an
// echo server on loopback (or fail to dial, for targets named "refused..."). Each input is one
// client connection: its first byte picks the transport's answer, the rest is what the client
// sends before it ends its stream. The proxy must answer with HTTP if it sends anything (a status
// line first, except to a request below HTTP/1.0, which gets the body alone) and close the
// connection within a bound; a fault in any handler ends the run.
//
// Only the engine's public interface is used (Engine::serve through the test tree's ServedEngine,
// and the Transport interface through its FakeTransport).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz_support.hpp"
#include "http/head.hpp"
#include "log/writer.hpp"
#include "net/connect.hpp"
#include "net/listener.hpp"
#include "support/echo_server.hpp"
#include "support/fake_transport.hpp"
#include "support/served_engine.hpp"

namespace {

using testsupport::FakeReply;

// How long one connection may take before the proxy counts as stuck.
constexpr auto kConnectionBound = std::chrono::seconds(20);

// The transport's answers, picked by the first input byte.
std::vector<FakeReply> scripts() {
  std::vector<FakeReply> s;
  s.push_back(testsupport::reply(200, "200 OK", {{"Content-Type", "text/plain"}}, {"he", "llo"}));
  s.push_back(testsupport::reply(200, "200 OK", {}, {}));
  s.push_back(testsupport::reply(204, "204 No Content", {{"X-A", "1"}, {"X-A", "2"}}, {}));
  s.push_back(testsupport::reply(404, "404 Not Found", {{"Set-Cookie", "a=b"}}, {"x", "", "y"}));
  FakeReply failed;
  failed.error = "dial tcp 127.0.0.1:1: connect: connection refused";
  s.push_back(failed);
  FakeReply cut = testsupport::reply(200, "200 OK", {}, {"partial"});
  cut.bodyError = "unexpected EOF";
  s.push_back(cut);
  FakeReply panics;
  panics.fail = true;
  s.push_back(panics);
  return s;
}

net::tcp::endpoint gEcho;

asio::awaitable<util::Result<net::tcp::socket>> dialEcho(std::string network, std::string addr) {
  if (addr.rfind("refused", 0) == 0) {
    co_return util::Error{"dial tcp " + addr + ": connect: connection refused"};
  }
  co_return co_await net::connectFrom(std::nullopt, gEcho);
}

// Everything that lives for the whole run.
struct World {
  std::shared_ptr<testsupport::FakeOrigin> origin = std::make_shared<testsupport::FakeOrigin>();
  std::vector<FakeReply> replies = scripts();
  testsupport::EchoServer echo;
  // Declared after the echo server, so it ends first: its connections may hold tunnels to it.
  std::optional<testsupport::ServedEngine> served;

  World() {
    gEcho = echo.endpoint();
    served.emplace(std::make_unique<testsupport::FakeTransport>(origin), /*verbose=*/true,
                   testsupport::noEnvironment, dialEcho);
  }
};

World* gWorld = nullptr;

// Descriptors this process holds.
std::size_t openDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Waits until `fd` is ready for `events` or the deadline passes; a signal (libFuzzer's watchdog
// sends them) only makes it wait again. Returns the events seen, 0 at the deadline.
short waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    pollfd p{fd, events, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) > 0) return p.revents;
  }
}

// One client connection: sends `bytes`, ends its stream, and reads until the proxy closes.
// Returns what the proxy sent, or nothing when the bound passed first.
std::optional<std::string> converse(unsigned short port, std::string_view bytes) {
  const auto deadline = std::chrono::steady_clock::now() + kConnectionBound;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  FUZZ_REQUIRE(fd >= 0, "socket");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int connectError = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    connectError = errno;
    if (connectError == EINPROGRESS || connectError == EINTR) {
      socklen_t len = sizeof connectError;
      connectError = ETIMEDOUT;
      if (waitFor(fd, POLLOUT, deadline) != 0) {
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &connectError, &len);
      }
    }
  }
  if (connectError != 0) {
    FUZZ_REQUIRE(false, std::string("the proxy does not accept connections any more: ") +
                            std::strerror(connectError) +
                            "; open descriptors: " + std::to_string(openDescriptors()));
  }

  std::string got;
  std::size_t sent = 0;
  bool writing = true;
  if (bytes.empty()) {
    ::shutdown(fd, SHUT_WR);
    writing = false;
  }
  for (;;) {
    const short ready = waitFor(fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), deadline);
    if (ready == 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (writing && (ready & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
      // The proxy may close before it has read everything (a malformed head, for one).
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) sent = bytes.size();
      if (sent == bytes.size()) {
        ::shutdown(fd, SHUT_WR);
        writing = false;
      }
    }
    if (ready & (POLLIN | POLLERR | POLLHUP)) {
      char buf[16384];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        got.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        break;  // closed, or reset
      }
    }
  }
  ::close(fd);
  return got;
}

// True when the first request is of a version below 1.0, which is answered with its body alone.
bool belowOneZero(std::string_view client) {
  std::size_t scanned = 0;
  const std::size_t end = http::findHeadEnd(client, scanned);
  if (end == 0) return false;
  auto req = http::parseRequestHead(client.substr(0, end));
  return req.ok() && req->major < 1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The activity log would drown the fuzzer's own output.
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  logging::setOutputFd(devNull);
  static std::unique_ptr<World> world = std::make_unique<World>();
  gWorld = world.get();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  {
    std::lock_guard lock(gWorld->origin->mu);
    gWorld->origin->fallback = gWorld->replies[data[0] % gWorld->replies.size()];
    gWorld->origin->seen.clear();
  }
  const std::string_view client = fuzzsupport::bytes(data + 1, size - 1);
  auto got = converse(gWorld->served->port(), client);
  FUZZ_REQUIRE(got.has_value(), "the proxy neither finished nor closed the connection in time");
  FUZZ_REQUIRE(got->empty() || got->rfind("HTTP/1.", 0) == 0 || belowOneZero(client),
               "the proxy answered with something other than HTTP: " +
                   fuzzsupport::printable(got->substr(0, 200)));
  return 0;
}
