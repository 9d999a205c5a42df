// Response heads from an origin: found the same way whether they arrive at once, byte by byte or
// in random pieces, and parsed as the answer to a GET and to a HEAD. A parsed head must frame its
// body consistently: no Transfer-Encoding left among the fields, a length only where the body has
// one, no body for HEAD, 1xx, 204 and 304, and a body that runs to the end of the stream only
// on a connection that closes.

#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "head_feed.hpp"
#include "http/head.hpp"

namespace {

void requireConsistent(const http::ResponseHead& r, std::string_view method) {
  FUZZ_REQUIRE(!r.header.has("Transfer-Encoding"), "Transfer-Encoding left in the fields");
  FUZZ_REQUIRE(r.status >= 0, "negative status");
  FUZZ_REQUIRE(r.statusText.rfind(std::to_string(r.status), 0) == 0 ||
                   r.statusText.front() == '0',  // leading zeros are kept as sent
               "status text does not begin with the code");
  switch (r.bodyKind) {
    case http::BodyKind::Chunked:
      FUZZ_REQUIRE(r.contentLength == -1 && !r.header.has("Content-Length"),
                   "a chunked body with a length");
      break;
    case http::BodyKind::Length:
      FUZZ_REQUIRE(r.contentLength > 0, "a length body without a length");
      break;
    case http::BodyKind::UntilClose:
      FUZZ_REQUIRE(r.close && r.contentLength == -1, "a body to the end of a kept stream");
      break;
    case http::BodyKind::Empty:
      break;
  }
  const bool noBody = (r.status >= 100 && r.status <= 199) || r.status == 204 || r.status == 304;
  if (method == "HEAD" || noBody) {
    FUZZ_REQUIRE(r.bodyKind == http::BodyKind::Empty, "a body where none may be");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzzsupport::bytes(data, size);
  for (const std::string& head : fuzzsupport::headsInEverySplit(input)) {
    for (std::string_view method : {"GET", "HEAD"}) {
      auto resp = http::parseResponseHead(head, method);
      if (resp.ok()) requireConsistent(*resp, method);
    }
  }
  return 0;
}
