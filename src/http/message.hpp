#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "http/header.hpp"
#include "http/url.hpp"

namespace http {

class Body;

/// How a message body is delimited.
enum class BodyKind {
  Empty,       ///< no body
  Length,      ///< exactly contentLength bytes
  Chunked,     ///< chunked transfer coding
  UntilClose,  ///< everything up to the end of the stream
};

/// A parsed request head.
struct Request {
  std::string method;  ///< as sent
  std::string target;  ///< as sent
  Url url;
  int major = 1, minor = 1;
  Header header;                   ///< canonical names; Host removed, Transfer-Encoding removed
  std::string host;                ///< url.host, else the first Host value
  std::int64_t contentLength = 0;  ///< -1 when unknown
  BodyKind bodyKind = BodyKind::Empty;
  bool close = false;  ///< last request on its connection: the client asked, or its body was
                       ///< declared both chunked and by length
  Body* body = nullptr;  ///< set by the server for the length of the request (null in the parser)

  /// True when the protocol version is at least maj.min.
  bool atLeast(int maj, int min) const { return major > maj || (major == maj && minor >= min); }
};

/// A parsed response head.
struct ResponseHead {
  int major = 1, minor = 1;
  int status = 0;
  std::string statusText;  ///< code, blank, reason phrase as sent ("200 OK", "204 ")
  Header header;           ///< Transfer-Encoding removed
  std::int64_t contentLength = -1;
  BodyKind bodyKind = BodyKind::UntilClose;
  bool close = false;  ///< version or Connection asks to close, or the body ends
                       ///< with the stream

  /// True when the protocol version is at least maj.min.
  bool atLeast(int maj, int min) const { return major > maj || (major == maj && minor >= min); }
};

}  // namespace http
