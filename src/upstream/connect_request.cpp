/*
 * Appends the CONNECT head in wire order and sets the rules for reading the reply. The credentials
 * go in verbatim, so they must already carry their "Basic " scheme.
 */
#include "upstream/connect_request.hpp"

namespace upstream {

http::HeadRules upstreamHeadRules() {
  return http::HeadRules{"http: upstream reply head too large", std::nullopt};
}

std::string connectRequest(std::string_view target, std::string_view credentials) {
  std::string r = "CONNECT ";
  r += target;
  r += " HTTP/1.1\r\nHost: ";
  r += target;
  r += "\r\nUser-Agent: ";
  r += kDefaultUserAgent;
  r += "\r\n";
  if (!credentials.empty()) {
    r += "Proxy-Authorization: ";
    r += credentials;
    r += "\r\n";
  }
  r += "\r\n";
  return r;
}

}  // namespace upstream
