/*
 * Opens listening sockets and runs the coroutine that accepts from them. An address text is split
 * and resolved, then opened, bound and listened on in one helper, whose errors name the step that
 * failed. A further event loop gets an acceptor over a duplicate of the first socket's descriptor.
 * The accept loop hands sockets to its callback and backs off on temporary failures, and any other
 * failure closes the acceptor and ends the loop.
 */
#include "net/listener.hpp"

#include <chrono>

#include "log/writer.hpp"
#include "net/connect.hpp"
#include "net/sockets.hpp"
#include "util/error_text.hpp"
#include "util/strings.hpp"

namespace net {
namespace {

constexpr std::string_view kAcceptRetry = "http: Accept error: %v; retrying in %v";

// An empty `what` drops the step and its colon, so a lookup failure reads "listen tcp HOST:PORT:
// lookup HOST: REASON".
std::string listenError(std::string_view addr, std::string_view what, const std::string& why) {
  std::string e = "listen tcp ";
  e.append(addr);
  e += ": ";
  if (!what.empty()) {
    e.append(what);
    e += ": ";
  }
  return e + why;
}

// The category is compared first because the number alone is ambiguous: another category may use
// the same value for something else.
bool isTemporary(const asio::error_code& ec) {
  return ec.category() == asio::system_category() && isTemporaryAcceptError(ec.value());
}

// A delay as a number with its unit: "5ms", "640ms", "1s".
std::string durationText(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

util::Result<tcp::acceptor> openOn(const asio::any_io_executor& ex, const tcp::endpoint& ep,
                                   std::string_view addr) {
  tcp::acceptor acc(ex);
  asio::error_code ec;
  acc.open(ep.protocol(), ec);
  if (ec) return util::Error{listenError(addr, "socket", util::errorText(ec)), ec};
  // Both options must be set before bind to affect it. Turning v6_only off lets an IPv6 wildcard
  // socket take IPv4 clients too. A failed option does not stop the call, as bind overwrites `ec`.
  setListenAddressReuse(acc, ec);
  if (ep.address().is_v6()) acc.set_option(asio::ip::v6_only(false), ec);
  acc.bind(ep, ec);
  if (ec) return util::Error{listenError(addr, "bind", util::errorText(ec)), ec};
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return util::Error{listenError(addr, "listen", util::errorText(ec)), ec};
  return acc;
}

std::string acceptErrorText(const tcp::acceptor& acceptor, const asio::error_code& ec) {
  asio::error_code lec;
  auto local = acceptor.local_endpoint(lec);
  std::string where = lec ? std::string("?") : endpointText(local);
  return tcpErrorText("accept", where, "accept4: " + util::errorText(ec));
}

}  // namespace

util::Result<tcp::acceptor> listen(const asio::any_io_executor& ex, std::string_view addr) {
  std::string host, port;
  std::string_view hostPart, portPart;
  if (addr.empty()) {
    port = "80";
  } else if (splitHostPort(addr, hostPart, portPart)) {
    host.assign(hostPart);
    port.assign(portPart);
  } else {
    return util::Error{
        listenError(addr, "", "address " + std::string(addr) + ": missing port in address")};
  }
  // Port 0 lets the system choose a free port.
  if (port.empty()) port = "0";
  if (host.empty()) {
    // Every local address: dual-stack when the machine has IPv6, else IPv4 only.
    asio::error_code ec;
    unsigned short p = 0;
    tcp::resolver res(ex);
    // The host is already numeric, so this lookup serves to turn the port text, a number or a
    // service name, into a number.
    auto found = res.resolve(tcp::v4(), "0.0.0.0", port, tcp::resolver::passive, ec);
    if (ec || found.empty()) return util::Error{listenError(addr, "", util::errorText(ec)), ec};
    p = found.begin()->endpoint().port();
    // Any failure of the IPv6 attempt, not just missing IPv6, leads to the IPv4 one, and then the
    // IPv4 error is what the caller sees.
    auto v6 = openOn(ex, tcp::endpoint(asio::ip::address_v6::any(), p), addr);
    if (v6.ok()) return v6;
    return openOn(ex, tcp::endpoint(asio::ip::address_v4::any(), p), addr);
  }
  // Resolution here runs once, at start-up, before anything is served.
  asio::error_code ec;
  tcp::resolver res(ex);
  auto found = res.resolve(host, port, ec);
  if (ec || found.empty()) {
    return util::Error{listenError(addr, "", "lookup " + host + ": " + util::errorText(ec)), ec};
  }
  // The first IPv4 result wins wherever it stands in the list; without one, the first result is
  // used. Only this one endpoint is bound, even if the name has several.
  tcp::endpoint ep = found.begin()->endpoint();
  for (const auto& e : found) {
    if (e.endpoint().address().is_v4()) {
      ep = e.endpoint();
      break;
    }
  }
  return openOn(ex, ep, addr);
}

util::Result<tcp::acceptor> listenAlso(tcp::acceptor& first, const asio::any_io_executor& ex) {
  const std::string where = [&] {
    asio::error_code ec;
    auto ep = first.local_endpoint(ec);
    return ec ? std::string("?") : endpointText(ep);
  }();
  auto copy = duplicateSocket(first.native_handle());
  if (!copy.ok())
    return util::Error{listenError(where, "dup", copy.error().message), copy.error().code};
  asio::error_code ec;
  auto protocol = first.local_endpoint(ec).protocol();
  tcp::acceptor acc(ex);
  acc.assign(protocol, copy.value(), ec);
  // The acceptor owns the duplicate only once assign succeeds, so on failure it has to be closed
  // here or the descriptor would leak.
  if (ec) {
    closeSocket(copy.value());
    return util::Error{listenError(where, "listen", util::errorText(ec)), ec};
  }
  return acc;
}

std::size_t acceptBatch(unsigned loops) { return loops == 1 ? 64 : 1; }

// The coroutine keeps a reference to `acceptor`, which must therefore outlive it.
asio::awaitable<util::Error> acceptLoop(tcp::acceptor& acceptor, AcceptFunc onAccept,
                                        AcceptErrorFunc onError, std::size_t atOnce) {
  using namespace std::chrono_literals;
  auto ex = acceptor.get_executor();
  std::chrono::milliseconds delay{0};
  asio::steady_timer timer(ex);
  const auto hand = [&onAccept](tcp::socket sock) {
    // Small writes (the end of a response, a tunnel's last bytes) go out at once instead of
    // waiting for the client's delayed acknowledgement.
    asio::error_code optError;
    sock.set_option(tcp::no_delay(true), optError);
    onAccept(std::move(sock));
  };
  // Taking what is waiting without waiting needs a listening socket that answers "none" at once;
  // the waits themselves are not changed by it.
  if (atOnce > 1) {
    asio::error_code nbError;
    acceptor.non_blocking(true, nbError);
    // On a socket still in blocking mode the extra accepts would stall the whole event loop once
    // the queue is empty, so the batch falls back to one.
    if (nbError) atOnce = 1;
  }
  for (;;) {
    tcp::socket sock(ex);
    auto [ec] = co_await acceptor.async_accept(sock, use_nothrow);
    if (!ec) {
      // A success ends the backoff, so the next failure starts at 5 ms again.
      delay = 0ms;
      hand(std::move(sock));
      for (std::size_t taken = 1; taken < atOnce; ++taken) {
        tcp::socket waiting(ex);
        asio::error_code takeError;
        acceptor.accept(waiting, takeError);
        if (takeError) break;
        hand(std::move(waiting));
      }
      continue;
    }
    if (isTemporary(ec)) {
      if (onError) onError(ec);
      // Successive failures wait 5, 10, 20, 40, 80, 160, 320 and 640 ms, then 1 s each time, since
      // 1280 is capped.
      delay = delay == 0ms ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1s);
      logging::writeLine(
          util::fill(kAcceptRetry, {acceptErrorText(acceptor, ec), durationText(delay)}));
      timer.expires_after(delay);
      co_await timer.async_wait(use_nothrow);
      continue;
    }
    asio::error_code ignored;
    acceptor.close(ignored);
    co_return util::Error{acceptErrorText(acceptor, ec), ec};
  }
}

}  // namespace net
