// The request-target parser against any text, as an ordinary target and as a CONNECT authority.
// A target that parses and is not opaque is sent on in origin form (requestTarget): that text
// must itself parse, as an origin-form target, to the same path and query. The log text of every
// parsed URL is formed as well (it must not fault).

#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "http/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzzsupport::bytes(data, size);

  if (auto connect = http::parseRequestTarget(input, true); connect.ok()) {
    (void)http::urlText(*connect);
  }

  auto url = http::parseRequestTarget(input, false);
  if (!url.ok()) return 0;
  (void)http::urlText(*url);
  FUZZ_REQUIRE(url->scheme.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos,
               "scheme not lower-cased");
  if (!url->opaque.empty()) return 0;

  const std::string target = http::requestTarget(*url);
  FUZZ_REQUIRE(target.front() == '/' || target.rfind("*", 0) == 0,
               "origin form does not begin with / : " + fuzzsupport::printable(target));
  // The encoded path is made of plain bytes only; the query is passed on as it came.
  const std::string_view path = std::string_view(target).substr(0, target.find('?'));
  FUZZ_REQUIRE(path.find_first_of(" \t\r\n#\"<>") == std::string_view::npos,
               "encoded path holds a byte it should have escaped: " + fuzzsupport::printable(path));

  auto again = http::parseRequestTarget(target, false);
  FUZZ_REQUIRE(again.ok(), "origin form does not parse: " + fuzzsupport::printable(target));
  const std::string wantPath = url->path.empty() ? "/" : url->path;
  FUZZ_REQUIRE(again->path == wantPath, "path changed: " + fuzzsupport::printable(target));
  FUZZ_REQUIRE(again->rawQuery == url->rawQuery,
               "query changed: " + fuzzsupport::printable(target));
  FUZZ_REQUIRE(again->scheme.empty() && again->host.empty() && !again->hasUser,
               "origin form read as absolute: " + fuzzsupport::printable(target));
  FUZZ_REQUIRE(http::requestTarget(*again) == target, "origin form not stable");
  return 0;
}
