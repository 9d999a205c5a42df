#include "net/sockets.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>
#include <string>
#include <unordered_map>

#include "net/interfaces.hpp"

// Older SDK headers lack the option; its value is fixed by the system.
#ifndef SO_REUSE_UNICASTPORT
#define SO_REUSE_UNICASTPORT 0x3007
#endif

namespace net {
namespace {

// The interface index of each adapter named so far. The probe at start-up fills it before any
// connection is made, so connecting never waits for the adapter list; an adapter keeps its index
// while the process runs unless it is removed and added again.
struct IndexCache {
  std::mutex mu;
  std::unordered_map<std::string, DWORD> byName;
};

IndexCache& indexes() {
  static IndexCache cache;
  return cache;
}

bool adapterIndex(const std::string& device, DWORD& index) {
  IndexCache& cache = indexes();
  {
    std::lock_guard lock(cache.mu);
    auto it = cache.byName.find(device);
    if (it != cache.byName.end()) {
      index = it->second;
      return true;
    }
  }
  auto adapters = systemAdapters();
  if (!adapters.ok()) return false;
  const Adapter* a = findAdapter(adapters.value(), device);
  if (a == nullptr) return false;
  index = a->index;
  std::lock_guard lock(cache.mu);
  cache.byName[device] = index;
  return true;
}

std::error_code lastSocketError() {
  return std::error_code(::WSAGetLastError(), asio::error::get_system_category());
}

}  // namespace

unsigned eventLoopCount(std::uint64_t) { return 1; }

unsigned mostEventLoops() { return 1; }

void deferPortChoice(tcp::socket& socket) {
  // Without the option (before Windows 10 1703) the bind below takes a port at once.
  const DWORD one = 1;
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_REUSE_UNICASTPORT,
               reinterpret_cast<const char*>(&one), sizeof one);
}

std::error_code bindToDevice(tcp::socket& socket, const std::string& device, const tcp& protocol) {
  DWORD found = 0;
  if (!adapterIndex(device, found)) return std::make_error_code(std::errc::no_such_device);
  const bool v6 = protocol == tcp::v6();
  // IPv4 takes the index in network byte order, IPv6 in host byte order.
  const DWORD index = v6 ? found : ::htonl(found);
  if (::setsockopt(socket.native_handle(), v6 ? IPPROTO_IPV6 : IPPROTO_IP,
                   v6 ? IPV6_UNICAST_IF : IP_UNICAST_IF, reinterpret_cast<const char*>(&index),
                   sizeof index) != 0) {
    return lastSocketError();
  }
  return {};
}

asio::awaitable<std::error_code> connectSocket(tcp::socket& socket, const tcp::endpoint& remote) {
  // ConnectEx through the completion port; an unbound socket is bound to any address first.
  auto [ec] = co_await socket.async_connect(remote, use_nothrow);
  co_return ec;
}

void setListenAddressReuse(tcp::acceptor& acceptor, std::error_code& ec) {
  using ExclusiveAddressUse = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  acceptor.set_option(ExclusiveAddressUse(true), ec);
}

Shortage descriptorShortage(int code) {
  if (code == WSAEMFILE) return Shortage::Process;
  return Shortage::None;
}

bool isTemporaryAcceptError(int code) {
  switch (code) {
    case WSAEMFILE:
    case WSAENOBUFS:
    case WSAECONNABORTED:
    case WSAECONNRESET:
    case WSAEINTR:
    case WSAEWOULDBLOCK:
    case WSAETIMEDOUT:
    case ERROR_NETNAME_DELETED:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return true;
    default:
      return false;
  }
}

Peeked peekNow(tcp::socket& socket, char& first) {
  // No flag makes one receive non-blocking here: ask first how much is waiting.
  const SOCKET s = socket.native_handle();
  u_long waiting = 0;
  if (::ioctlsocket(s, FIONREAD, &waiting) != 0) return Peeked::Ended;
  if (waiting > 0) return ::recv(s, &first, 1, MSG_PEEK) > 0 ? Peeked::Byte : Peeked::Ended;
  // Nothing waiting: readable all the same means the stream ended (or failed).
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  timeval now{0, 0};
  const int ready = ::select(0, &readable, nullptr, nullptr, &now);
  return ready == 0 ? Peeked::Nothing : Peeked::Ended;
}

void clearSystemError() { ::WSASetLastError(0); }

// getaddrinfo returns Windows Sockets error numbers (the EAI_ names stand for them) and has no
// code for "the system failed": the thread's last error is never taken instead.
std::optional<std::error_code> addrinfoSystemError(int) { return std::nullopt; }

util::Result<SocketHandle> duplicateSocket(SocketHandle handle) {
  WSAPROTOCOL_INFOW info{};
  if (::WSADuplicateSocketW(handle, ::GetCurrentProcessId(), &info) != 0) {
    const auto ec = lastSocketError();
    return util::Error{ec.message(), ec};
  }
  const SOCKET copy = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO,
                                   &info, 0, WSA_FLAG_OVERLAPPED);
  if (copy == INVALID_SOCKET) {
    const auto ec = lastSocketError();
    return util::Error{ec.message(), ec};
  }
  return SocketHandle(copy);
}

void closeSocket(SocketHandle handle) { ::closesocket(handle); }

}  // namespace net
