#pragma once

// Addresses as texts: "host:port" split and completed, endpoints written, and the "OP tcp
// LOCAL->REMOTE: REASON" form of every socket error the proxy reports.

#include <cstdint>
#include <string>
#include <string_view>

#include "net/asio.hpp"

namespace net {

/// An endpoint as "host:port" text, IPv6 hosts in brackets.
std::string endpointText(const tcp::endpoint& ep);

/// Splits "host:port" (IPv6 hosts in brackets) at its last colon; false when there is no colon or
/// a bracket is unbalanced. The host comes without its brackets.
bool splitHostPort(std::string_view addr, std::string_view& host, std::string_view& port);

/// Whether a "host[:port]" text carries a port: a colon after its last "]".
bool hasPort(std::string_view hostPort);

/// The text without its port (see hasPort); brackets stay.
std::string_view withoutPort(std::string_view hostPort);

/// The host of "host[:port]" without port and brackets: a TLS server name, the name a
/// certificate is checked against.
std::string hostOf(std::string_view hostPort);

/// The port a URL scheme implies: "443" for "https", "80" for anything else.
std::string_view defaultPort(std::string_view scheme);

/// `host` with ":" and the scheme's default port appended when it carries none (see hasPort).
std::string withDefaultPort(std::string_view scheme, std::string_view host);

/// Whether `target` ends in a colon followed by one or more ASCII digits.
bool endsWithPort(std::string_view target);

/// The number after the last colon of `address`; 0 when there is none or it is not a port number.
std::uint16_t portOf(std::string_view address);

/// Splits at every colon: the host is the first piece and the port the second (empty when there
/// is none). This is how the dial function reads the "host:port" that the transport and the
/// tunnel give it; false when there is no colon at all.
bool splitAtColons(std::string_view addr, std::string_view& host, std::string_view& port);

/// "LOCAL->REMOTE", each end as given ("?" for one that could not be read).
std::string connectionText(std::string_view local, std::string_view remote);
/// "LOCAL->REMOTE" of two endpoints.
std::string connectionText(const tcp::endpoint& local, const tcp::endpoint& remote);

/// "OP tcp WHERE: REASON", the form of every socket error: "read tcp 10.0.0.5:51234->
/// 192.0.2.7:80: Connection reset by peer".
std::string tcpErrorText(std::string_view op, std::string_view where, std::string_view reason);

}  // namespace net
