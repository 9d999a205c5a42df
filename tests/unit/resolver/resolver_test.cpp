#include "resolver/resolver.hpp"

#include <gtest/gtest.h>

namespace {

TEST(AsksNextServer, OnlyFailuresThatSayNothingAboutTheNameMoveOn) {
  struct Case {
    const char* name;
    int rcode;
    bool next;
  };
  const Case cases[] = {
      {"no error", 0, false},   {"format error", 1, false},    {"server failure", 2, true},
      {"name error", 3, false}, {"not implemented", 4, false}, {"refused", 5, true},
      {"YX domain", 6, false},  {"not auth", 9, false},        {"top of the four bits", 15, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolver::asksNextServer(c.rcode), c.next);
  }
}

}  // namespace
