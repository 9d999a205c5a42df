/*
 * Checks the lookup of an adapter by name and the error text that lists the adapters there are.
 * Both work on a plain vector of adapters, so a fixed table stands in for the system's and the
 * results can be compared exactly.
 */
#include "net/interfaces.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::vector<net::Adapter> kAdapters = {
    {"{4D36E972-E325-11CE-BFC1-08002BE10318}", "Ethernet", 7, {"192.168.1.5", "10.0.0.9"}},
    {"{0A1B2C3D-0000-4000-8000-00000000000F}", "VPN", 12, {"0.0.0.0"}},
    {"{ABCDEF01-2345-6789-ABCD-EF0123456789}", "", 3, {}},
};

TEST(FindAdapter, ComparesTheWholeNameExactly) {
  struct Case {
    const char* name;
    std::string wanted;
    int found;  // index into kAdapters, -1 for none
  };
  const Case kCases[] = {
      {"exact name", "{4D36E972-E325-11CE-BFC1-08002BE10318}", 0},
      {"adapter without an address", "{0A1B2C3D-0000-4000-8000-00000000000F}", 1},
      {"other case", "{4d36e972-e325-11ce-bfc1-08002be10318}", -1},
      {"without braces", "4D36E972-E325-11CE-BFC1-08002BE10318", -1},
      {"prefix", "{4D36E972-E325-11CE-BFC1-08002BE1031", -1},
      {"friendly name", "Ethernet", -1},
      {"empty", "", -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const net::Adapter* a = net::findAdapter(kAdapters, c.wanted);
    if (c.found < 0) {
      EXPECT_EQ(a, nullptr);
    } else {
      ASSERT_NE(a, nullptr);
      // Comparing addresses shows that the result points into the caller's vector and is no copy,
      // so it is valid only as long as that vector is.
      EXPECT_EQ(a, &kAdapters[static_cast<std::size_t>(c.found)]);
    }
  }
}

TEST(NoSuchAdapter, ListsEveryAdapterOnTheSameLine) {
  struct Case {
    const char* name;
    std::vector<net::Adapter> adapters;
    std::string text;
  };
  const Case kCases[] = {
      {"no adapters", {}, "net: no such interface"},
      {"each with its first address, unnamed and empty ones shortened", kAdapters,
       "net: no such interface; adapters: {4D36E972-E325-11CE-BFC1-08002BE10318} (Ethernet) "
       "192.168.1.5, {0A1B2C3D-0000-4000-8000-00000000000F} (VPN) 0.0.0.0, "
       "{ABCDEF01-2345-6789-ABCD-EF0123456789}"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string text = net::noSuchAdapter(c.adapters);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(text.find('\n'), std::string::npos);
  }
}

}  // namespace
