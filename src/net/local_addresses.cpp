/*
 * Flattens the adapters' address texts into one list in adapter order, skipping texts that don't
 * parse and passing on a failed listing.
 */
#include "net/local_addresses.hpp"

#include "net/interfaces.hpp"

namespace net {

util::Result<std::vector<asio::ip::address_v4>> localIPv4Addresses() {
  auto adapters = systemAdapters();
  if (!adapters.ok()) return adapters.error();
  std::vector<asio::ip::address_v4> out;
  for (const auto& adapter : adapters.value()) {
    for (const auto& text : adapter.ipv4) {
      asio::error_code ec;
      const auto ip = asio::ip::make_address_v4(text, ec);
      if (!ec) out.push_back(ip);
    }
  }
  return out;
}

}  // namespace net
