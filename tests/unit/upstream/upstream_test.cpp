#include "upstream/upstream.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/env_of.hpp"

namespace {

using upstream::UpstreamKind;

// An environment made of a table, so that no test touches the process environment.
using testsupport::envOf;

struct TunnelCase {
  const char* name;
  std::map<std::string, std::string> env;
  UpstreamKind kind;
  std::string address;
};

const TunnelCase kTunnelCases[] = {
    {"unset", {}, UpstreamKind::None, ""},
    {"http scheme with port",
     {{"HTTPS_PROXY", "http://u.test:3128"}},
     UpstreamKind::Plain,
     "u.test:3128"},
    {"scheme in capitals, no port",
     {{"HTTPS_PROXY", "HTTPS://u.test"}},
     UpstreamKind::Tls,
     "u.test:443"},
    {"no scheme, slashes", {{"HTTPS_PROXY", "//u.test:3128"}}, UpstreamKind::Plain, "u.test:3128"},
    {"host:port is read as a scheme",
     {{"HTTPS_PROXY", "proxy.u.test:3128"}},
     UpstreamKind::None,
     ""},
    {"starts with a digit: no host",
     {{"HTTPS_PROXY", "10.0.0.1:3128"}},
     UpstreamKind::Plain,
     ":80"},
    {"socks5", {{"HTTPS_PROXY", "socks5://u.test:1080"}}, UpstreamKind::None, ""},
    {"empty upper case, lower case set",
     {{"HTTPS_PROXY", ""}, {"https_proxy", "http://low:1"}},
     UpstreamKind::Plain,
     "low:1"},
    {"both set: upper case wins",
     {{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:1"}},
     UpstreamKind::Plain,
     "up:1"},
    {"user information dropped",
     {{"HTTPS_PROXY", "http://me:secret@u.test:3128"}},
     UpstreamKind::Plain,
     "u.test:3128"},
    {"bracketed IPv6 without port: any colon counts",
     {{"HTTPS_PROXY", "http://[::1]"}},
     UpstreamKind::Plain,
     "[::1]"},
    {"path, query and fragment dropped",
     {{"HTTPS_PROXY", "https://u.test:8443/p?q=1#f"}},
     UpstreamKind::Tls,
     "u.test:8443"},
    {"percent in host", {{"HTTPS_PROXY", "http://u%41.test"}}, UpstreamKind::None, ""},
    {"bad escape in fragment", {{"HTTPS_PROXY", "http://u.test#%zz"}}, UpstreamKind::None, ""},
    {"leading colon", {{"HTTPS_PROXY", "://u.test"}}, UpstreamKind::None, ""},
    {"opaque http", {{"HTTPS_PROXY", "http:u.test"}}, UpstreamKind::Plain, ":80"},
};

TEST(TunnelUpstream, ReadsTheSettingByItsRules) {
  for (const auto& c : kTunnelCases) {
    SCOPED_TRACE(c.name);
    auto up = upstream::tunnelUpstream(envOf(c.env));
    EXPECT_EQ(up.kind, c.kind);
    if (c.kind != UpstreamKind::None) {
      EXPECT_EQ(up.address, c.address);
    }
  }
}

struct ExemptCase {
  const char* dest;
  const char* noProxy;
  bool exempt;
};

const ExemptCase kExemptCases[] = {
    {"u.test:80", "", false},
    {"localhost:8080", "", true},
    {"127.0.0.5:1234", "", true},
    {"[::1]:80", "", true},
    {"[2001:db8::1:80", "", true},  // does not split into host and port
    {"u.test:80", "*", true},
    {"u.test:80", " *", false},
    {"u.test:80", "*, other.test", false},
    {"u.test:80", "u.test", true},
    {"www.u.test:80", "u.test", true},
    {"badu.test:80", "u.test", false},
    {"u.test:80", ".u.test", true},
    {"a.b.u.test:443", ".u.test", true},
    {"badu.test:80", ".u.test", false},
    {"u.test:8080", "u.test:80", true},  // ports in entries are ignored
    {"U.Test:80", " u.TEST ", true},
    {"u.test:80", ",, ,:80,other.test", false},
    {"10.1.2.3:80", "10.1.2.3", true},
    {"10.1.2.30:80", "10.1.2.3", false},
    {"[2001:db8::1]:80", "[2001:db8::1]", true},
    {"[2001:db8::1]:80", "[2001:db8::1]:443", true},
    {"[2001:db8::1]:80", "2001:db8::1", false},
};

TEST(ExemptFromUpstream, FollowsTheListRules) {
  for (const auto& c : kExemptCases) {
    SCOPED_TRACE(std::string(c.dest) + " with \"" + c.noProxy + "\"");
    EXPECT_EQ(upstream::exemptFromUpstream(c.dest, c.noProxy), c.exempt);
  }
}

struct ChoiceCase {
  const char* name;
  std::map<std::string, std::string> env;
  const char* dest;
  bool direct;
  std::string address;  // or the error text
  bool tls;
  std::string credentials;
  std::string printed;
};

const ChoiceCase kChoiceCases[] = {
    {"unset", {{"NO_PROXY", "nothing"}}, "u.test:80", true},
    {"bare host and port",
     {{"HTTP_PROXY", "proxy.test:3128"}},
     "u.test:80",
     false,
     "proxy.test:3128",
     false,
     "",
     "http://proxy.test:3128"},
    {"bare host",
     {{"HTTP_PROXY", "proxy.test"}},
     "u.test:80",
     false,
     "proxy.test:80",
     false,
     "",
     "http://proxy.test"},
    {"bare address", {{"HTTP_PROXY", "10.0.0.1:3128"}}, "u.test:80", false, "10.0.0.1:3128"},
    {"https upstream",
     {{"HTTP_PROXY", "https://proxy.test"}},
     "u.test:443",
     false,
     "proxy.test:443",
     true},
    {"lower case used when upper is empty",
     {{"HTTP_PROXY", ""}, {"http_proxy", "low.test:1"}},
     "u.test:80",
     false,
     "low.test:1"},
    {"decoded user and password",
     {{"HTTP_PROXY", "http://us%65r:p%40ss@proxy.test:3128"}},
     "u.test:80",
     false,
     "proxy.test:3128",
     false,
     "Basic dXNlcjpwQHNz",
     "http://proxy.test:3128"},
    {"user with empty password",
     {{"HTTP_PROXY", "http://user:@proxy.test"}},
     "u.test:80",
     false,
     "proxy.test:80",
     false,
     "Basic dXNlcjo="},
    {"user without password",
     {{"HTTP_PROXY", "http://user@proxy.test"}},
     "u.test:80",
     false,
     "proxy.test:80",
     false,
     "Basic dXNlcjo="},
    {"other scheme without port",
     {{"HTTP_PROXY", "httpx://proxy.test"}},
     "u.test:80",
     false,
     "proxy.test:"},
    {"loopback destination", {{"HTTP_PROXY", "proxy.test:3128"}}, "127.0.0.1:8080", true},
    {"exempt by no_proxy",
     {{"HTTP_PROXY", "proxy.test:3128"}, {"no_proxy", ".u.test"}},
     "a.u.test:80",
     true},
    {"unparsable",
     {{"HTTP_PROXY", "%zz"}},
     "u.test:80",
     false,
     "error: invalid proxy address \"%zz\": invalid URL escape \"%zz\""},
    {"control character",
     {{"HTTP_PROXY", "proxy.test:3128\n"}},
     "u.test:80",
     false,
     "error: invalid proxy address \"proxy.test:3128\\n\": invalid control character in URL"},
};

TEST(ChooseUpstream, ReadsHttpProxyAndNoProxy) {
  for (const auto& c : kChoiceCases) {
    SCOPED_TRACE(c.name);
    auto got = upstream::chooseUpstream(c.dest, envOf(c.env));
    if (c.address.rfind("error: ", 0) == 0) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message, c.address.substr(7));
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message;
    ASSERT_EQ(!got->has_value(), c.direct);
    if (c.direct) continue;
    const upstream::PlainUpstream& up = **got;
    EXPECT_EQ(up.address, c.address);
    EXPECT_EQ(up.tls, c.tls);
    EXPECT_EQ(up.credentials, c.credentials);
    if (!c.printed.empty()) {
      EXPECT_EQ(up.printed, c.printed);
    }
    EXPECT_EQ(up.printed.find("@"), std::string::npos) << "user information shown";
  }
}

TEST(ChooseUpstream, KeyIdentityTellsCredentialsApart) {
  auto a = upstream::chooseUpstream("u.test:80", envOf({{"HTTP_PROXY", "http://a:1@p.test:3128"}}));
  auto b = upstream::chooseUpstream("u.test:80", envOf({{"HTTP_PROXY", "http://a:2@p.test:3128"}}));
  ASSERT_TRUE(a.ok() && b.ok() && a->has_value() && b->has_value());
  EXPECT_NE((*a)->identity, (*b)->identity);
  EXPECT_EQ((*a)->printed, (*b)->printed);
}

}  // namespace
