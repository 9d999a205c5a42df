#pragma once

#include <memory>
#include <string>

#include "net/dial.hpp"
#include "resolver/resolver.hpp"

namespace dial {

/// The dial function for every outgoing TCP connection: bound to `outgoing` with port 0 (the
/// kernel picks the port at connect time), the host resolved by `r->LookupAddr`, or taken as it is
/// when it already is a numeric IPv4 address. When the lookup fails or finds no address, the
/// operating system resolves the target (first IPv4 address). Resolver errors are never passed on;
/// the errors are those of forming the local end, resolving the target and connecting.
net::DialFunc boundDialer(std::shared_ptr<const resolver::Resolver> r, std::string outgoing);

}  // namespace dial
