#pragma once

#include <string>
#include <string_view>

#include "http/stream_source.hpp"

namespace upstream {

/// The User-Agent sent for a client that sent none, and in the proxy's own CONNECT requests.
inline constexpr std::string_view kDefaultUserAgent = "TamselProxy/1.0";

/// How an upstream proxy's answer to CONNECT is read: one head, whatever its status.
http::HeadRules upstreamHeadRules();

/// The CONNECT request for `target`: request line, Host, User-Agent, Proxy-Authorization when
/// `credentials` is not empty, the empty line.
std::string connectRequest(std::string_view target, std::string_view credentials);

}  // namespace upstream
