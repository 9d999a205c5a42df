#include "net/interfaces.hpp"

// winsock2.h must come before windows.h, which iphlpapi.h includes.
#include <winsock2.h>
#include <ws2tcpip.h>
// (kept apart so that include sorting leaves the order alone)
#include <iphlpapi.h>

#include <memory>
#include <system_error>

#include "util/system.hpp"

namespace net {
namespace {

std::string utf8(const wchar_t* text) {
  if (text == nullptr || *text == L'\0') return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(n - 1));
  return out;
}

// Calls a GetAdapters* function with a buffer that grows until the list fits (the list can grow
// between two calls, so a few rounds are allowed).
template <class Fill>
DWORD readList(std::unique_ptr<char[]>& buf, Fill fill) {
  ULONG size = 16 * 1024;
  DWORD rc = ERROR_BUFFER_OVERFLOW;
  for (int round = 0; round < 4 && rc == ERROR_BUFFER_OVERFLOW; ++round) {
    buf = std::make_unique<char[]>(size);
    rc = fill(buf.get(), &size);
  }
  return rc;
}

// Friendly names by adapter name. GetAdaptersInfo has only a description; the name users see
// ("Ethernet 2") comes from GetAdaptersAddresses, whose AdapterName is the same "{GUID}". A
// failure leaves the names out, nothing else.
void addFriendlyNames(std::vector<Adapter>& adapters) {
  std::unique_ptr<char[]> buf;
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  const DWORD rc = readList(buf, [&](char* p, ULONG* size) {
    return ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(p), size);
  });
  if (rc != NO_ERROR) return;
  for (auto* p = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.get()); p != nullptr; p = p->Next) {
    if (p->AdapterName == nullptr) continue;
    for (Adapter& a : adapters) {
      if (a.name == p->AdapterName) a.friendlyName = utf8(p->FriendlyName);
    }
  }
}

class WindowsInterfaces final : public InterfaceTable {
 public:
  util::Result<std::vector<std::string>> ipv4Addresses(std::string_view name) const override {
    auto adapters = systemAdapters();
    if (!adapters.ok()) return adapters.error();
    if (const Adapter* a = findAdapter(adapters.value(), name)) return a->ipv4;
    return util::Error{noSuchAdapter(adapters.value())};
  }
};

}  // namespace

util::Result<std::vector<Adapter>> systemAdapters() {
  std::unique_ptr<char[]> buf;
  const DWORD rc = readList(buf, [](char* p, ULONG* size) {
    return ::GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(p), size);
  });
  std::vector<Adapter> out;
  if (rc == ERROR_NO_DATA) return out;
  if (rc != NO_ERROR)
    return util::Error{"route ip+net: " + util::systemError(static_cast<int>(rc)).message()};
  for (auto* p = reinterpret_cast<IP_ADAPTER_INFO*>(buf.get()); p != nullptr; p = p->Next) {
    Adapter& a = out.emplace_back();
    a.name = p->AdapterName;
    a.index = p->Index;
    // In the system's order, 0.0.0.0 (an adapter without an address) included.
    for (IP_ADDR_STRING* s = &p->IpAddressList; s != nullptr; s = s->Next) {
      if (s->IpAddress.String[0] != '\0') a.ipv4.emplace_back(s->IpAddress.String);
    }
  }
  addFriendlyNames(out);
  return out;
}

const InterfaceTable& systemInterfaces() {
  static const WindowsInterfaces table;
  return table;
}

}  // namespace net
