/*
 * Parses lists of address ranges and tests addresses against them by comparing leading bits.
 * Parsing and matching pass IPv4-mapped addresses through the same conversion, so a range and an
 * address written in different forms still meet in one family. Parsing ends at the first bad entry
 * with an error, so a caller gets the whole list or nothing.
 */
#include "net/cidr.hpp"

#include <array>
#include <string>

#include "util/strings.hpp"

namespace net {
namespace {

constexpr std::string_view kBadRange = "invalid address range %s";

// An IPv4 address in IPv6 form counts as the IPv4 address.
asio::ip::address plain(const asio::ip::address& addr) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  return addr;
}

template <std::size_t N>
bool samePrefix(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b,
                unsigned prefix) {
  for (std::size_t i = 0; i < N && prefix > 0; ++i) {
    const unsigned bits = prefix >= 8 ? 8 : prefix;
    const unsigned mask = (0xFFu << (8 - bits)) & 0xFFu;
    if ((a[i] & mask) != (b[i] & mask)) return false;
    prefix -= bits;
  }
  return true;
}

// This make_address throws on bad text, which suits the fixed literals below; parseCidrList uses
// the form that reports an error code.
Cidr range(const char* base, unsigned prefix) { return Cidr{asio::ip::make_address(base), prefix}; }

}  // namespace

bool Cidr::contains(const asio::ip::address& addr) const {
  const auto a = plain(addr);
  if (a.is_v4() && base.is_v4()) {
    return samePrefix(a.to_v4().to_bytes(), base.to_v4().to_bytes(), prefix);
  }
  if (a.is_v6() && base.is_v6()) {
    return samePrefix(a.to_v6().to_bytes(), base.to_v6().to_bytes(), prefix);
  }
  return false;
}

const std::vector<Cidr>& privateRanges() {
  // Built on the first call and kept, so the returned reference stays valid for later callers.
  static const std::vector<Cidr> ranges = {
      range("127.0.0.0", 8),  range("10.0.0.0", 8),     range("172.16.0.0", 12),
      range("192.168.0.0", 16), range("169.254.0.0", 16), range("0.0.0.0", 8),
      range("::1", 128),      range("::", 128),         range("fe80::", 10),
      range("fc00::", 7),
  };
  return ranges;
}

namespace {

// "a.b.c.d", each part a decimal from 0 to 255 without a leading zero.
bool isDottedQuad(std::string_view text) {
  int parts = 0;
  std::size_t start = 0;
  for (;;) {
    const auto dot = text.find('.', start);
    // Without a further dot the count is huge and substr cuts it to the rest; a text ending in a
    // dot leaves an empty part, which is refused.
    const std::string_view part = text.substr(start, dot - start);
    std::uint64_t v = 0;
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0') ||
        !util::parseDecimal(part, v) || v > 255) {
      return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

}  // namespace

util::Result<std::vector<Cidr>> parseCidrList(std::string_view text) {
  std::vector<Cidr> out;
  std::size_t start = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    const std::string_view entry = util::trim(text.substr(start, comma - start));
    const auto bad = [&] {
      return util::Error{util::fill(kBadRange, {util::quote(entry)})};
    };
    if (entry == "private") {
      const auto& p = privateRanges();
      out.insert(out.end(), p.begin(), p.end());
    } else {
      const auto slash = entry.find('/');
      asio::error_code ec;
      const std::string_view addr = entry.substr(0, slash);
      auto base = asio::ip::make_address(std::string(addr), ec);
      if (ec || entry.empty()) return bad();
      // Some systems' address parsers also take short forms such as "10.0.0"; only the four
      // parts are an IPv4 address here.
      if (base.is_v4() && !isDottedQuad(addr)) return bad();
      const unsigned width = base.is_v4() ? 32 : 128;
      // Without a slash the full width stays, so a bare address is a range of one host.
      std::uint64_t prefix = width;
      if (slash != std::string_view::npos &&
          (!util::parseDecimal(entry.substr(slash + 1), prefix) || prefix > width)) {
        return bad();
      }
      Cidr c{base, static_cast<unsigned>(prefix)};
      // A range of IPv4 addresses written in IPv6 form is kept as the IPv4 range.
      if (base.is_v6() && base.to_v6().is_v4_mapped()) {
        c.base = plain(base);
        c.prefix = prefix > 96 ? c.prefix - 96 : 0;
      }
      out.push_back(c);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

bool anyContains(const std::vector<Cidr>& ranges, const asio::ip::address& addr) {
  for (const auto& r : ranges) {
    if (r.contains(addr)) return true;
  }
  return false;
}

}  // namespace net
