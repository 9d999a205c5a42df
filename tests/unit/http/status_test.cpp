/*
 * Checks reasonPhrase against one table in both directions: each listed code must give its exact
 * phrase, and a sweep over codes from -1 to 999 must find no phrase that the table lacks. A phrase
 * added to reasonPhrase in that range fails here until the table gets a row for it.
 */
#include "http/status.hpp"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(ReasonPhrase, WholeTableAndGaps) {
  struct Row {
    int code;
    const char* phrase;
  };
  // clang-format off
  const Row kTable[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"},
      {202, "Accepted"}, {203, "Non-Authoritative Information"}, {204, "No Content"},
      {205, "Reset Content"}, {206, "Partial Content"}, {300, "Multiple Choices"},
      {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
      {305, "Use Proxy"}, {307, "Temporary Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"},
      {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Request Entity Too Large"}, {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"}, {418, "I'm a teapot"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {511, "Network Authentication Required"},
  };
  // clang-format on
  int known = 0;
  for (const auto& r : kTable) {
    SCOPED_TRACE(r.code);
    EXPECT_EQ(reasonPhrase(r.code), r.phrase);
  }
  // No code outside the table has a phrase (102, 306, 308, 422, 299 and the like).
  for (int code = -1; code < 1000; ++code) {
    if (!reasonPhrase(code).empty()) ++known;
  }
  // The loop over the rows has already shown that each listed code has its phrase, and none of
  // those is empty, so one phrase too many pushes the count past the table's size. A code listed
  // twice fails as well, because the sweep counts it once.
  EXPECT_EQ(known, static_cast<int>(std::size(kTable)));
}

}  // namespace
}  // namespace http
