/*
 * Checks that httpDate writes a time_t as the GMT date text HTTP uses, for the epoch, a leap day
 * and a year's last second among others.
 */
#include "http/date.hpp"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(HttpDate, Rfc1123InGmt) {
  struct Row {
    std::time_t t;
    const char* want;
  };
  const Row kRows[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},          {1797353544, "Tue, 15 Dec 2026 16:52:24 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},  // leap day
      {1704067199, "Sun, 31 Dec 2023 23:59:59 GMT"}, {1000000000, "Sun, 09 Sep 2001 01:46:40 GMT"},
  };
  for (const auto& r : kRows) {
    SCOPED_TRACE(r.want);
    EXPECT_EQ(httpDate(r.t), r.want);
  }
}

}  // namespace
}  // namespace http
