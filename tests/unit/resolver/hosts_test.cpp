/*
 * Two layers of the hosts lookup are checked here. The table test parses text held in memory and
 * asks for one name's IPv4 address, so it needs no file. The file test asks one HostsFile object
 * again and again while the file behind it is created, rewritten and removed, and its steps build
 * on each other in that order.
 */
#include "resolver/hosts.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace {

TEST(HostsTable, FindsTheFirstIPv4AddressOfAName) {
  struct Case {
    const char* name;
    // A whole hosts file as one string; line feeds are written out so that a row can leave the
    // last one off.
    std::string text;
    std::string asked;
    // Empty when the text yields no IPv4 address for the name.
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {"one line", "10.0.0.1 a.test\n", "a.test", "10.0.0.1"},
      {"an alias after the canonical name", "10.0.0.1 a.test alias.test\n", "alias.test",
       "10.0.0.1"},
      {"tabs and blanks mixed, no final line feed", "\t10.0.0.2 \t a.test\tb.test", "b.test",
       "10.0.0.2"},
      {"carriage returns", "10.0.0.3 a.test\r\n", "a.test", "10.0.0.3"},
      {"names compare without case", "10.0.0.4 MiXed.Test\n", "mixed.TEST", "10.0.0.4"},
      {"a final dot on the question", "10.0.0.5 a.test\n", "a.test.", "10.0.0.5"},
      {"a final dot in the file", "10.0.0.5 a.test.\n", "a.test", "10.0.0.5"},
      {"the first of two lines wins", "10.0.0.6 a.test\n10.0.0.7 a.test\n", "a.test", "10.0.0.6"},
      {"IPv6 lines are passed over for IPv4", "::1 a.test\n10.0.0.8 a.test\n", "a.test",
       "10.0.0.8"},
      {"only an IPv6 address", "fe80::1 a.test\n", "a.test", std::nullopt},
      {"a comment line", "# 10.0.0.9 a.test\n", "a.test", std::nullopt},
      {"a comment after the names", "10.0.0.9 a.test # b.test\n", "b.test", std::nullopt},
      {"a comment glued to a name", "10.0.0.9 a.test#b.test\n", "a.test", "10.0.0.9"},
      {"a first field that is no address", "router a.test\n", "a.test", std::nullopt},
      {"an address without names", "10.0.0.10\n", "10.0.0.10", std::nullopt},
      {"a name that is only a prefix", "10.0.0.11 a.test.example\n", "a.test", std::nullopt},
      {"an empty file", "", "a.test", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolver::hostsAddressV4(resolver::parseHosts(c.text), c.asked), c.found);
  }
}

// A hosts file in a temporary directory of its own.
class HostsFileTest : public ::testing::Test {
 protected:
  HostsFileTest() {
    // mkdtemp writes the unique suffix over the six X characters in place, so the template has to
    // be a writable array, not a pointer to a literal.
    char dir[] = "/tmp/tamsel-hosts-XXXXXX";
    if (::mkdtemp(dir) != nullptr) dir_ = dir;
    path_ = dir_ + "/hosts";
  }
  ~HostsFileTest() override {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  // The stream is a temporary that closes at the end of the statement, so the text has left its
  // buffer before the next question.
  void write(const std::string& text) { std::ofstream(path_, std::ios::trunc) << text; }

  std::string dir_;
  std::string path_;
};

TEST_F(HostsFileTest, ReadsTheFileAgainAfterAnEdit) {
  // One object serves the whole test: a fresh one for each step would read the file anyway and
  // prove nothing about noticing edits.
  resolver::HostsFile hosts(path_);
  EXPECT_EQ(hosts.addressV4("a.test"), std::nullopt) << "no file yet: nothing is known";
  write("10.0.0.1 a.test\n");
  EXPECT_EQ(hosts.addressV4("a.test"), "10.0.0.1");
  // Another length, so that the edit shows even where two writes share a time stamp.
  write("10.0.0.22 a.test\n");
  EXPECT_EQ(hosts.addressV4("a.test"), "10.0.0.22");
  // The same length and an older time stamp: a rewrite that only the time tells apart.
  write("10.0.0.33 a.test\n");
  // Access time first, then modification time. They are set after the write, which would otherwise
  // stamp the file with the current time.
  struct timespec times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  EXPECT_EQ(hosts.addressV4("a.test"), "10.0.0.33");
  ::unlink(path_.c_str());
  EXPECT_EQ(hosts.addressV4("a.test"), std::nullopt) << "a removed file knows nothing";
}

}  // namespace
