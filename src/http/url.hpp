#pragma once

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace http {

/// A parsed request target.
struct Url {
  std::string scheme;  ///< lower-cased; empty for "/path", "*" and a CONNECT authority
  std::string opaque;  ///< for "scheme:text" where text does not begin with "/":
                       ///< the text
  bool hasUser = false;
  std::string username;
  bool hasPassword = false;
  std::string password;
  std::string host;      ///< with the port when one was written; CONNECT: the whole
                         ///< authority
  std::string path;      ///< percent-decoded; "*" for the target "*"
  std::string rawQuery;  ///< text after the first "?", undecoded
};

/// Parses a request target by the server's rules; `isConnect` for method
/// "CONNECT". Errors name the fault ("invalid URI for request", "invalid URL
/// escape ...", "invalid character ... in host name", ...).
util::Result<Url> parseRequestTarget(std::string_view target, bool isConnect);

/// Parses a URL written by a user (an upstream proxy setting): everything from the first "#" is
/// cut off, a leading run of a letter then letters, digits, "+", "-" or "." ended by ":" is the
/// (lower-cased) scheme, the query is cut off, "//" starts an authority whose user information
/// (before the last "@") is percent-decoded. A value without a scheme may be just a path. Errors:
/// a control character, a leading ":" ("missing protocol scheme"), a malformed escape in the
/// user information, path or fragment, or a "%" in the host.
util::Result<Url> parseUrl(std::string_view value);

/// The URL as printed in log lines: user and password never printed, path escaped, "?" +
/// query.
std::string urlText(const Url& u);

/// Percent-encodes a decoded path for the request line to an origin.
std::string escapePath(std::string_view path);

/// The request target sent to an origin (opaque part, or escaped path or "/",
/// then "?" query).
std::string requestTarget(const Url& u);

}  // namespace http
