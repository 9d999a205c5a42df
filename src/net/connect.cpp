/*
 * Turns host-and-port texts into endpoints and opens outgoing TCP connections to them. A text is
 * first read as numbers, which needs no lookup; a name goes on to the resolver, awaited in the
 * dialling path and blocking for the local end, and one shared step picks an address from either
 * answer. Connecting opens, binds and connects in that order, and a failed step returns both a
 * text with the path and an error code. A category of its own marks denied destinations, so
 * callers can tell them by code instead of text.
 */
#include "net/connect.hpp"

#include <cstring>
#include <string>
#include <vector>

#include "net/listener.hpp"
#include "net/sockets.hpp"
#include "net/system_resolver.hpp"
#include "util/error_text.hpp"
#include "util/strings.hpp"

namespace net {

namespace {

// A "host:port" text read for resolving: a numeric host and port make the endpoint at once; a
// name (or a service name such as "https") is left to the system resolver.
struct TcpAddrText {
  std::optional<tcp::endpoint> numeric;
  std::string host;
  std::string service;
};

util::Result<TcpAddrText> readTcpAddr(std::string_view addr) {
  std::string_view host, port;
  if (!splitHostPort(addr, host, port)) {
    return util::Error{"address " + std::string(addr) + ": missing port in address"};
  }
  std::uint64_t portNumber = 0;
  const bool numericPort = port.empty() || util::parseDecimal(port, portNumber);
  if (numericPort && portNumber > 65535) {
    return util::Error{"address " + std::string(addr) + ": invalid port"};
  }
  TcpAddrText out;
  std::error_code ec;
  const auto ip = asio::ip::make_address(std::string(host), ec);
  if (!ec && numericPort) {
    out.numeric = tcp::endpoint(ip, static_cast<unsigned short>(portNumber));
    return out;
  }
  out.host.assign(host);
  // The service "0" makes a lookup give port 0, the same port that a numeric host gets when its
  // port is empty.
  out.service = port.empty() ? std::string("0") : std::string(port);
  return out;
}

// The first IPv4 endpoint of the system's answer, else its first one.
util::Result<tcp::endpoint> pickFromAnswer(const std::string& host, const SystemAnswer& answer) {
  if (!answer) {
    return util::Error{"lookup " + host + ": " + answer.error().message, answer.error().code};
  }
  // The first entry is only remembered while the search for IPv4 goes on: an answer of one IPv6
  // and then one IPv4 address gives the IPv4 one. A successful but empty answer becomes an error.
  std::optional<tcp::endpoint> first;
  for (const auto& entry : answer.value()) {
    if (entry.address().is_v4()) return entry;
    if (!first) first = entry;
  }
  if (!first) return util::Error{"lookup " + host + ": no such host"};
  return *first;
}

}  // namespace

// The coroutine starts only when it is awaited, so the text behind `addr` must live until then.
// The host and service are copied before the lookup and stay in the frame while it waits.
asio::awaitable<util::Result<tcp::endpoint>> resolveTcpAddr(std::string_view addr) {
  auto read = readTcpAddr(addr);
  if (!read) co_return read.error();
  if (read->numeric) co_return *read->numeric;
  auto answer = co_await systemLookup(read->host, read->service);
  co_return pickFromAnswer(read->host, answer);
}

util::Result<tcp::endpoint> formLocalEnd(std::string_view address, bool numericOnly,
                                         std::string_view nameError) {
  // The later split is at the last colon, so even an unbracketed "::1" works: "::1:0" gives the
  // host "::1" and port 0.
  const std::string text = std::string(address) + ":0";
  if (numericOnly) return numericTcpAddr(text, nameError);
  auto read = readTcpAddr(text);
  if (!read) return read.error();
  if (read->numeric) return *read->numeric;
  return pickFromAnswer(read->host, getaddrinfoResolve(read->host, read->service));
}

util::Result<tcp::endpoint> numericTcpAddr(std::string_view addr, std::string_view nameError) {
  std::string_view host, port;
  if (!splitHostPort(addr, host, port)) {
    return util::Error{"address " + std::string(addr) + ": missing port in address"};
  }
  std::uint64_t portNumber = 0;
  // A service name is an error here, as nothing may be looked up; in readTcpAddr it is left to the
  // resolver.
  if (!port.empty() && (!util::parseDecimal(port, portNumber) || portNumber > 65535)) {
    return util::Error{"address " + std::string(addr) + ": invalid port"};
  }
  std::error_code ec;
  const auto ip = asio::ip::make_address(std::string(host), ec);
  if (ec) {
    return util::Error{util::fill(nameError, {host}),
                       std::make_error_code(std::errc::host_unreachable)};
  }
  return tcp::endpoint(ip, static_cast<unsigned short>(portNumber));
}

namespace {

class DialErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "tamsel.dial"; }
  std::string message(int) const override { return "destination denied"; }
};

// Error codes compare their categories by address, so one instance must serve them all; with a
// second one isDestinationDenied would miss codes made from the first.
const DialErrorCategory& dialErrors() {
  static const DialErrorCategory category;
  return category;
}

}  // namespace

namespace {

// The errno behind `ec` when it is one of the system's codes, in Asio's category (which the
// standard conditions do not recognise) or the standard ones; 0 otherwise.
int systemErrno(const std::error_code& ec) {
  // A value from another category may equal an errno by chance, so it must not reach
  // descriptorShortage as one.
  const auto& category = ec.category();
  if (category == asio::error::get_system_category() || category == std::system_category() ||
      category == std::generic_category()) {
    return ec.value();
  }
  return 0;
}

}  // namespace

bool outOfDescriptors(const std::error_code& ec) {
  return descriptorShortage(systemErrno(ec)) != Shortage::None;
}

std::string systemErrorText(const std::error_code& ec) {
  switch (descriptorShortage(systemErrno(ec))) {
    case Shortage::Process:
      return std::string(kTooManyOpenFiles);
    case Shortage::System:
      return std::string(kTooManyOpenFilesInSystem);
    case Shortage::None:
      break;
  }
  return util::errorText(ec);
}

// The value must not be 0, or the code would test as success.
std::error_code destinationDenied() { return std::error_code(1, dialErrors()); }

bool isDestinationDenied(const std::error_code& ec) { return ec == destinationDenied(); }

util::Status probeBindToDevice(const std::string& device) {
  // The context is never run, since opening and binding finish at once. It is declared before the
  // socket because it must outlive it; the socket closes on return.
  asio::io_context scratch;
  tcp::socket socket(scratch);
  std::error_code ec;
  socket.open(tcp::v4(), ec);
  if (!ec) ec = bindToDevice(socket, device, tcp::v4());
  if (ec) return util::Error{util::errorText(ec), ec};
  return util::okStatus();
}

// The parameters are taken by value so that they live in the coroutine's frame across the connect.
asio::awaitable<util::Result<tcp::socket>> connectFrom(std::optional<tcp::endpoint> local,
                                                       tcp::endpoint remote, std::string device) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  const std::string path = local ? connectionText(*local, remote) : endpointText(remote);
  const auto failed = [&path](std::string reason) { return tcpErrorText("dial", path, reason); };
  std::error_code ec;
  socket.open(remote.protocol(), ec);
  if (ec) co_return util::Error{failed("socket: " + systemErrorText(ec)), ec};
  // The device and the local address must be set before connecting, because the system settles
  // route and source address then.
  if (!device.empty()) {
    if (auto dec = bindToDevice(socket, device, remote.protocol())) {
      co_return util::Error{failed("bind to device " + device + ": " + util::errorText(dec)), dec};
    }
  }
  if (local) {
    if (local->protocol() != remote.protocol()) {
      co_return util::Error{failed("connect: address family not supported by protocol"),
                            std::make_error_code(std::errc::address_family_not_supported)};
    }
    // This must come before bind, which would otherwise choose a port at once. A fixed local port
    // leaves nothing to defer.
    if (local->port() == 0) deferPortChoice(socket);
    socket.bind(*local, ec);
    if (ec) co_return util::Error{failed("bind: " + util::errorText(ec)), ec};
  }
  auto cec = co_await connectSocket(socket, remote);
  if (cec) co_return util::Error{failed("connect: " + util::errorText(cec)), cec};
  // The result is not checked: a connection without this option still works and is returned.
  socket.set_option(tcp::no_delay(true), ec);
  co_return std::move(socket);
}

// The lambda captures nothing, so a running dial does not depend on the function object staying
// alive, and its strings are its own copies. The resolver's error code is passed on with the
// longer text.
DialFunc plainDialer() {
  return [](std::string network, std::string addr) -> asio::awaitable<util::Result<tcp::socket>> {
    auto remote = co_await resolveTcpAddr(addr);
    if (!remote)
      co_return util::Error{"dial " + network + " " + addr + ": " + remote.error().message,
                            remote.error().code};
    co_return co_await connectFrom(std::nullopt, *remote);
  };
}

}  // namespace net
