#include "net/connect.hpp"

#include <cstring>
#include <string>
#include <vector>

#include "net/listener.hpp"
#include "net/sockets.hpp"
#include "net/system_resolver.hpp"
#include "util/strings.hpp"

namespace net {

bool splitHostPort(std::string_view addr, std::string_view& host, std::string_view& port) {
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of("[]") != std::string_view::npos) {
    return false;
  }
  return true;
}

asio::awaitable<util::Result<tcp::endpoint>> resolveTcpAddr(std::string_view addr) {
  std::string_view host, port;
  if (!splitHostPort(addr, host, port)) {
    co_return util::Error{"address " + std::string(addr) + ": missing port in address"};
  }
  std::uint64_t portNumber = 0;
  // A service name such as "https" is left to the system resolver below.
  const bool numericPort = port.empty() || util::parseDecimal(port, portNumber);
  if (numericPort && portNumber > 65535) {
    co_return util::Error{"address " + std::string(addr) + ": invalid port"};
  }
  std::error_code ec;
  const auto ip = asio::ip::make_address(std::string(host), ec);
  if (!ec && numericPort) {
    co_return tcp::endpoint(ip, static_cast<unsigned short>(portNumber));
  }
  // Named strings, not temporaries: GCC 12 destroys the temporaries of a conditional expression
  // inside a co_await expression twice.
  const std::string hostText(host);
  const std::string service = port.empty() ? std::string("0") : std::string(port);
  auto answer = co_await systemLookup(hostText, service);
  if (!answer) {
    co_return util::Error{"lookup " + hostText + ": " + answer.error().message,
                          answer.error().code};
  }
  const std::vector<tcp::endpoint>& results = answer.value();
  std::optional<tcp::endpoint> first;
  for (const auto& entry : results) {
    if (entry.address().is_v4()) co_return entry;
    if (!first) first = entry;
  }
  if (!first) co_return util::Error{"lookup " + hostText + ": no such host"};
  co_return *first;
}

util::Result<tcp::endpoint> numericTcpAddr(std::string_view addr, std::string_view nameError) {
  std::string_view host, port;
  if (!splitHostPort(addr, host, port)) {
    return util::Error{"address " + std::string(addr) + ": missing port in address"};
  }
  std::uint64_t portNumber = 0;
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

const DialErrorCategory& dialErrors() {
  static const DialErrorCategory category;
  return category;
}

}  // namespace

namespace {

// The errno behind `ec` when it is one of the system's codes, in Asio's category (which the
// standard conditions do not recognise) or the standard ones; 0 otherwise.
int systemErrno(const std::error_code& ec) {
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
  return ec.message();
}

std::error_code destinationDenied() { return std::error_code(1, dialErrors()); }

bool isDestinationDenied(const std::error_code& ec) { return ec == destinationDenied(); }

util::Status probeBindToDevice(const std::string& device) {
  asio::io_context scratch;
  tcp::socket socket(scratch);
  std::error_code ec;
  socket.open(tcp::v4(), ec);
  if (!ec) ec = bindToDevice(socket, device, tcp::v4());
  if (ec) return util::Error{ec.message(), ec};
  return util::okStatus();
}

asio::awaitable<util::Result<tcp::socket>> connectFrom(std::optional<tcp::endpoint> local,
                                                       tcp::endpoint remote, std::string device) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  const std::string where =
      "dial tcp " + (local ? endpointText(*local) + "->" : std::string()) + endpointText(remote);
  std::error_code ec;
  socket.open(remote.protocol(), ec);
  if (ec) co_return util::Error{where + ": socket: " + systemErrorText(ec), ec};
  if (!device.empty()) {
    if (auto dec = bindToDevice(socket, device, remote.protocol())) {
      co_return util::Error{where + ": bind to device " + device + ": " + dec.message(), dec};
    }
  }
  if (local) {
    if (local->protocol() != remote.protocol()) {
      co_return util::Error{where + ": connect: address family not supported by protocol",
                            std::make_error_code(std::errc::address_family_not_supported)};
    }
    if (local->port() == 0) deferPortChoice(socket);
    socket.bind(*local, ec);
    if (ec) co_return util::Error{where + ": bind: " + ec.message(), ec};
  }
  auto cec = co_await connectSocket(socket, remote);
  if (cec) co_return util::Error{where + ": connect: " + cec.message(), cec};
  socket.set_option(tcp::no_delay(true), ec);
  co_return std::move(socket);
}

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
