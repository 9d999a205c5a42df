#include "http/header.hpp"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(CanonicalName, EveryRule) {
  struct Case {
    const char* in;
    const char* want;
  };
  // clang-format off
  const Case kCases[] = {
      {"x-custom-header", "X-Custom-Header"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"content type", "Content-Type"},          // a blank inside becomes "-"
      {"x--y", "X--Y"},                          // after every "-"
      {"-leading", "-Leading"},
      {"www-authenticate", "Www-Authenticate"},
      {"x_under_score", "X_under_score"},        // "_" is no word boundary
      {"1abc-2def", "1abc-2def"},                // a digit starts no upper case
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},  // bytes outside ASCII unchanged
      {"", ""},
  };
  // clang-format on
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(canonicalName(c.in), c.want);
  }
}

Header sample() {
  Header h;
  h.add("B", "1");
  h.add("A", "2");
  h.add("B", "3");
  h.add("C", "4");
  return h;
}

TEST(Header, LookupsKeepArrivalOrder) {
  Header h = sample();
  EXPECT_EQ(h.get("B"), "1");
  EXPECT_EQ(h.get("Missing"), "");
  EXPECT_TRUE(h.has("C"));
  EXPECT_FALSE(h.has("c"));  // names are compared as stored
  EXPECT_EQ(h.values("B"), (std::vector<std::string_view>{"1", "3"}));
  EXPECT_TRUE(h.values("Missing").empty());
  EXPECT_EQ(h.size(), 4u);
}

TEST(Header, SetReplacesEveryValue) {
  Header h = sample();
  h.set("B", "9");
  EXPECT_EQ(h.values("B"), (std::vector<std::string_view>{"9"}));
  EXPECT_EQ(h.size(), 3u);
  EXPECT_EQ(h.fields()[0].name, "B");  // keeps the place of the first value
  h.set("D", "5");
  EXPECT_EQ(h.get("D"), "5");
  EXPECT_EQ(h.fields().back().name, "D");
}

TEST(Header, DelRemovesEveryValueAndNothingElse) {
  Header h = sample();
  h.del("B");
  EXPECT_FALSE(h.has("B"));
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h.fields()[0].name, "A");
  EXPECT_EQ(h.fields()[1].name, "C");
  h.del("Missing");
  EXPECT_EQ(h.size(), 2u);
  h.clear();
  EXPECT_TRUE(h.empty());
}

TEST(Header, SortedByNameBytesStableWithinName) {
  Header h;
  h.add("X-b", "1");
  h.add("Accept", "2");
  h.add("X-B", "3");
  h.add("Accept", "4");
  h.add("X-a", "5");
  std::vector<std::string> got;
  for (const Field* f : h.sorted()) got.push_back(f->name + "=" + f->value);
  // Upper-case letters sort before lower-case ones in byte order.
  EXPECT_EQ(got, (std::vector<std::string>{"Accept=2", "Accept=4", "X-B=3", "X-a=5", "X-b=1"}));
}

}  // namespace
}  // namespace http
