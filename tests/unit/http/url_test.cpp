/*
 * Checks how a request target is split into the parts of a Url and how those parts become text
 * again. One table drives parseRequestTarget and another escapePath; a third parses targets and
 * then prints them with urlText and requestTarget, which shows what does not survive the trip:
 * credentials, an empty query and the original spelling of escapes. The last test fills a Url by
 * hand to reach a form that parsing does not give.
 */
#include "http/url.hpp"

#include <gtest/gtest.h>

namespace http {
namespace {

// One target with either the parts it must yield or the message it must fail with. Only user and
// password tell absent from empty, by nullptr; for the other parts "" stands for both.
struct ParseCase {
  const char* name;
  const char* target;
  // Decides how a bare authority is read: with true, "example.com:443" is a host with its port;
  // with false, the same text is the scheme "example.com" followed by the opaque part "443".
  bool connect;
  // Expected parts; ignored when `error` is set.
  const char* scheme;
  const char* user;      // nullptr: no user information
  const char* password;  // nullptr: no password
  // Keeps the port, the brackets of an IPv6 address and the letter case, unlike the scheme, which
  // is lower-cased.
  const char* host;
  // Held decoded, so "/a%2Fb%41%20c" is expected as "/a/bA c" and an encoded slash can no longer
  // be told from a real one.
  const char* path;
  // Held as it was sent, without the leading "?" and with its escapes: "/p?a=%41?b" gives
  // "a=%41?b".
  const char* query;
  // What follows the scheme's colon when it does not begin with a slash; "urn:/a%20b" fills the
  // path instead.
  const char* opaque;
  const char* error;  // nullptr: must parse
};

// clang-format off
const ParseCase kParseCases[] = {
    {"absolute URL", "http://example.com/a/b?x=1", false, "http", nullptr, nullptr,
     "example.com", "/a/b", "x=1", "", nullptr},
    {"scheme lower-cased", "HTTP://Example.COM:8080/", false, "http", nullptr, nullptr,
     "Example.COM:8080", "/", "", "", nullptr},
    {"scheme with digits and signs", "svn+ssh.2-x://h/p", false, "svn+ssh.2-x", nullptr, nullptr,
     "h", "/p", "", "", nullptr},
    {"no path", "http://example.com", false, "http", nullptr, nullptr, "example.com", "", "", "",
     nullptr},
    {"user and password", "http://bob:s3cret@h/", false, "http", "bob", "s3cret", "h", "/", "",
     "", nullptr},
    {"user without password", "http://bob@h/", false, "http", "bob", nullptr, "h", "/", "", "",
     nullptr},
    {"user information up to the last @", "http://a@b:c@d@host:81/p", false, "http", "a@b",
     "c@d", "host:81", "/p", "", "", nullptr},
    {"empty host", "http:///p", false, "http", nullptr, nullptr, "", "/p", "", "", nullptr},
    {"bracketed IPv6 host", "http://[::1]:8080/x", false, "http", nullptr, nullptr, "[::1]:8080",
     "/x", "", "", nullptr},
    {"path decoded", "http://h/a%2Fb%41%20c", false, "http", nullptr, nullptr, "h", "/a/bA c", "",
     "", nullptr},
    {"query split at the first ?, not decoded", "http://h/p?a=%41?b", false, "http", nullptr,
     nullptr, "h", "/p", "a=%41?b", "", nullptr},
    {"? inside the authority ends it", "http://h?q", false, "http", nullptr, nullptr, "h", "", "q",
     "", nullptr},
    {"empty query", "http://h/p?", false, "http", nullptr, nullptr, "h", "/p", "", "", nullptr},
    {"origin form", "/index.html?x", false, "", nullptr, nullptr, "", "/index.html", "x", "",
     nullptr},
    {"asterisk", "*", false, "", nullptr, nullptr, "", "*", "", "", nullptr},
    {"opaque", "mailto:bob@example.com?subject=x", false, "mailto", nullptr, nullptr, "", "",
     "subject=x", "bob@example.com", nullptr},
    {"scheme with empty rest", "http:", false, "http", nullptr, nullptr, "", "", "", "", nullptr},
    {"scheme then path", "urn:/a%20b", false, "urn", nullptr, nullptr, "", "/a b", "", "", nullptr},
    {"CONNECT authority", "example.com:443", true, "", nullptr, nullptr, "example.com:443", "", "",
     "", nullptr},
    {"CONNECT without port", "example.com", true, "", nullptr, nullptr, "example.com", "", "", "",
     nullptr},
    {"CONNECT non-numeric port kept", "example.com:https", true, "", nullptr, nullptr,
     "example.com:https", "", "", "", nullptr},
    {"CONNECT IPv6", "[2001:db8::1]:443", true, "", nullptr, nullptr, "[2001:db8::1]:443", "", "",
     "", nullptr},
    {"CONNECT with origin form", "/x", true, "", nullptr, nullptr, "", "/x", "", "", nullptr},
    {"lower-case connect is no tunnel", "example.com:443", false, "example.com", nullptr, nullptr,
     "", "", "", "443", nullptr},

    {"% in host", "http://ex%41mple.com/", false, "", nullptr, nullptr, "", "", "", "",
     "invalid character \"%\" in host name"},
    {"% in CONNECT host", "ex%41mple.com:443", true, "", nullptr, nullptr, "", "", "", "",
     "invalid character \"%\" in host name"},
    {"bad escape", "http://h/a%zzb", false, "", nullptr, nullptr, "", "", "", "",
     "invalid URL escape \"%zz\""},
    {"cut escape", "/a%4", false, "", nullptr, nullptr, "", "", "", "",
     "invalid URL escape \"%4\""},
    {"lone %", "/a%", false, "", nullptr, nullptr, "", "", "", "", "invalid URL escape \"%\""},
    {"relative path", "index.html", false, "", nullptr, nullptr, "", "", "", "",
     "invalid URI for request"},
    {"scheme not beginning with a letter", "1http://h/", false, "", nullptr, nullptr, "", "", "",
     "", "invalid URI for request"},
    {"missing scheme", "://h/", false, "", nullptr, nullptr, "", "", "", "",
     "invalid URI for request"},
    {"bad byte in scheme", "ht_tp://h/", false, "", nullptr, nullptr, "", "", "", "",
     "invalid URI for request"},
    {"empty target", "", false, "", nullptr, nullptr, "", "", "", "", "invalid URI for request"},
};
// clang-format on

TEST(ParseRequestTarget, Table) {
  for (const auto& c : kParseCases) {
    SCOPED_TRACE(c.name);
    auto r = parseRequestTarget(c.target, c.connect);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      // The full message is compared, including the quoted piece of input: "/a%4" must report
      // "%4", and "/a%zzb" only "%zz".
      EXPECT_EQ(r.error().message, c.error);
      continue;
    }
    // A failed ASSERT leaves the whole test, so value() is not reached for a failed result, and
    // the rows after it go unchecked.
    ASSERT_TRUE(r.ok()) << r.error().message;
    const Url& u = r.value();
    EXPECT_EQ(u.scheme, c.scheme);
    EXPECT_EQ(u.hasUser, c.user != nullptr);
    EXPECT_EQ(u.username, c.user ? c.user : "");
    EXPECT_EQ(u.hasPassword, c.password != nullptr);
    EXPECT_EQ(u.password, c.password ? c.password : "");
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.path, c.path);
    EXPECT_EQ(u.rawQuery, c.query);
    EXPECT_EQ(u.opaque, c.opaque);
  }
}

TEST(EscapePath, KeepsTheAllowedBytesAndEncodesTheRest) {
  struct Case {
    // A std::string because one row begins with a zero byte, which would end a C string at once;
    // that row passes its length of 5 for the same reason.
    std::string in;
    const char* want;
  };
  // clang-format off
  const Case kCases[] = {
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"$&+,/:;=@", "$&+,/:;=@"},
      {"a b?c#d%e", "a%20b%3Fc%23d%25e"},
      {"\"<>[]{}|\\^`'!*()", "%22%3C%3E%5B%5D%7B%7D%7C%5C%5E%60%27%21%2A%28%29"},
      {std::string("\x00\x7f\xff\xc3\xa9", 5), "%00%7F%FF%C3%A9"},  // upper-case hex digits
      {"", ""},
  };
  // clang-format on
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    // Escaping goes byte by byte, so the two bytes C3 A9 of one UTF-8 character become "%C3%A9".
    EXPECT_EQ(escapePath(c.in), c.want);
  }
}

// The printed and the forwarded forms of one parsed target.
TEST(UrlText, LogAndRequestTargetForms) {
  struct Case {
    const char* target;
    bool connect;
    const char* text;     // urlText
    const char* request;  // requestTarget
  };
  // clang-format off
  const Case kCases[] = {
      {"http://h:8080/a/b?x=1", false, "http://h:8080/a/b?x=1", "/a/b?x=1"},
      {"HTTP://h/", false, "http://h/", "/"},
      {"http://bob:s3cret@h/p", false, "http://h/p", "/p"},  // credentials never printed
      {"http://bob@h/p", false, "http://h/p", "/p"},
      {"http://h", false, "http://h", "/"},                       // empty path
      {"http://h?q=1", false, "http://h?q=1", "/?q=1"},
      {"http://h/p?", false, "http://h/p", "/p"},                 // empty query dropped
      {"http://h/a%2Fb%41", false, "http://h/a/bA", "/a/bA"},     // decoded, then encoded
      {"http://h/a%3fb%7e%e9", false, "http://h/a%3Fb~%E9", "/a%3Fb~%E9"},
      {"http://h/a b", false, "http://h/a%20b", "/a%20b"},
      {"/index.html?x", false, "/index.html?x", "/index.html?x"},  // no scheme: path and query
      {"*", false, "*", "*"},
      {"mailto:bob@example.com?s=1", false, "mailto:bob@example.com?s=1",
       "bob@example.com?s=1"},
  };
  // clang-format on
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    auto r = parseRequestTarget(c.target, c.connect);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(urlText(r.value()), c.text);
    // Both forms encode the decoded path anew. In "/a%3fb%7e%e9" the "?" has to be escaped again
    // or it would start a query, while "~" is an allowed byte and stays plain, which gives
    // "/a%3Fb~%E9".
    EXPECT_EQ(requestTarget(r.value()), c.request);
  }
}

TEST(RequestTarget, OpaquePartBeginningWithSlashesKeepsItsScheme) {
  Url u;
  u.scheme = "x";
  u.opaque = "//h/p";
  EXPECT_EQ(requestTarget(u), "x://h/p");
}

}  // namespace
}  // namespace http
