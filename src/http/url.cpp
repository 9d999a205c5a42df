/*
 * Splits request targets and configured URLs into their parts and puts them back together for the
 * wire and for logs. Both parsers cut off the query first, then a scheme, then an authority, and
 * decode the path last, so an escaped delimiter cannot shift a boundary. parseRequestTarget
 * follows the forms a request line can take, while parseUrl also accepts a fragment and values
 * without a scheme. On the way out, escapePath encodes the decoded path again, and the query
 * passes through as it was written.
 */
#include "http/url.hpp"

#include "util/strings.hpp"

namespace http {
namespace {

constexpr std::string_view kInvalidUri = "invalid URI for request";
constexpr std::string_view kInvalidEscape = "invalid URL escape ";
constexpr std::string_view kInvalidHostChar = "invalid character \"%\" in host name";
constexpr std::string_view kMissingScheme = "missing protocol scheme";
constexpr std::string_view kControlChar = "invalid control character in URL";

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Decodes every "%XX" of a path; a "%" without two hexadecimal digits after it
// fails.
util::Status unescapePath(std::string_view in, std::string& out) {
  if (in.find('%') == std::string_view::npos) {
    out.assign(in);
    return util::okStatus();
  }
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // A digit beyond the end counts as -1, the same as a character that is not hexadecimal, so
    // "%4" at the end of the input fails.
    int hi = i + 1 < in.size() ? util::hexValue(in[i + 1]) : -1;
    int lo = i + 2 < in.size() ? util::hexValue(in[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      return util::Error{std::string(kInvalidEscape) + util::quote(in.substr(i, 3))};
    }
    // "%41" gives 4 * 16 + 1 = 65, the letter 'A'.
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Skips the two digits; the loop's own increment steps over the "%".
    i += 2;
  }
  return util::okStatus();
}

// Bytes that stay as they are in an encoded path.
bool keepInPath(unsigned char c) {
  if (isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c))) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    // Among these are "%", "?" and "#": left bare in a path, they would be read as an escape or as
    // the end of the path.
    default:
      return false;
  }
}

// Parses "//authority/path" (authority up to the next "/"): user information up
// to the last
// "@", then the host; fills host, user and path of u.
util::Status parseAuthorityAndPath(std::string_view rest, Url& u) {
  // The caller must pass text that begins with "//"; it is removed unchecked.
  rest.remove_prefix(2);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  // The last "@" divides, so "a@b@host" has the user "a@b" and the host "host".
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view user = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    u.hasUser = true;
    auto colon = user.find(':');
    // Stored as written, escapes included, whereas parseUserInfo decodes them. Without a colon,
    // substr takes the whole text.
    u.username.assign(user.substr(0, colon));
    if (colon != std::string_view::npos) {
      u.hasPassword = true;
      u.password.assign(user.substr(colon + 1));
    }
  }
  // Tested once the user information is gone, so a "%" there does not fail the host.
  if (authority.find('%') != std::string_view::npos) {
    return util::Error{std::string(kInvalidHostChar)};
  }
  u.host.assign(authority);
  return unescapePath(path, u.path);
}

// The path as written on the wire; the server-wide target "*" stays as it is.
std::string encodedPath(const std::string& path) {
  // escapePath would turn "*" into "%2A", because it is not among the bytes kept in a path.
  if (path == "*") return path;
  return escapePath(path);
}

// Decodes the user information "name[:password]" into u.
util::Status parseUserInfo(std::string_view user, Url& u) {
  u.hasUser = true;
  auto colon = user.find(':');
  auto st = unescapePath(user.substr(0, colon), u.username);
  if (st.ok() && colon != std::string_view::npos) {
    // Tells "name:" with an empty password from "name" with none.
    u.hasPassword = true;
    st = unescapePath(user.substr(colon + 1), u.password);
  }
  return st;
}

}  // namespace

util::Result<Url> parseUrl(std::string_view value) {
  util::Result<Url> result{Url{}};
  // Refers into result, so it must not be used after fail() has replaced the value with an error.
  Url& u = result.value();
  auto fail = [&result](std::string text) {
    result = util::Error{std::move(text)};
    return result;
  };
  for (char c : value) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail(std::string(kControlChar));
  }
  std::string scratch;
  auto hash = value.find('#');
  if (hash != std::string_view::npos) {
    // The fragment is decoded only to reject a malformed escape; the text itself is thrown away.
    auto st = unescapePath(value.substr(hash + 1), scratch);
    if (!st.ok()) return fail(st.error().message);
    value = value.substr(0, hash);
  }
  if (!value.empty() && value.front() == ':') return fail(std::string(kMissingScheme));
  std::string_view rest = value;
  std::size_t i = 0;
  while (i < value.size() &&
         (isAlpha(value[i]) || (i > 0 && (isDigit(value[i]) || value[i] == '+' || value[i] == '-' ||
                                          value[i] == '.')))) {
    ++i;
  }
  const bool hasScheme = i > 0 && i < value.size() && value[i] == ':';
  if (hasScheme) {
    u.scheme.assign(value.substr(0, i));
    for (char& c : u.scheme) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    rest = value.substr(i + 1);
  }
  auto q = rest.find('?');
  if (q != std::string_view::npos) {
    u.rawQuery.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (hasScheme && (rest.empty() || rest.front() != '/')) {
    u.opaque.assign(rest);
    return result;
  }
  const bool authority = rest.substr(0, 2) == "//" && (hasScheme || rest.substr(0, 3) != "///");
  if (!authority) {
    auto st = unescapePath(rest, u.path);
    if (!st.ok()) return fail(st.error().message);
    return result;
  }
  rest.remove_prefix(2);
  auto slash = rest.find('/');
  std::string_view auth = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  auto at = auth.rfind('@');
  if (at != std::string_view::npos) {
    auto st = parseUserInfo(auth.substr(0, at), u);
    if (!st.ok()) return fail(st.error().message);
    auth.remove_prefix(at + 1);
  }
  // The user information has been removed by now, so its escapes do not trigger this error.
  if (auth.find('%') != std::string_view::npos) return fail(std::string(kInvalidHostChar));
  u.host.assign(auth);
  auto st = unescapePath(path, u.path);
  if (!st.ok()) return fail(st.error().message);
  return result;
}

util::Result<Url> parseRequestTarget(std::string_view target, bool isConnect) {
  // Built inside the Result it is returned in; every path returns that one
  // object.
  util::Result<Url> result{Url{}};
  Url& u = result.value();
  util::Status st = util::okStatus();
  auto q = target.find('?');
  std::string_view rest = target.substr(0, q);
  // Compared with the whole target, so "*?x" does not pass here; without CONNECT it ends as an
  // invalid URI.
  if (target == "*") {
    u.path.push_back('*');
  } else if (target.empty()) {
    st = util::Error{std::string(kInvalidUri)};
  } else if (isConnect && target.front() != '/') {
    // An authority: read as if it followed "http://", then without a scheme.
    std::string withSlashes = "//";
    // Uses the text without its query, so "host:443" becomes "//host:443" and yields the host
    // "host:443" with an empty path.
    withSlashes.append(rest);
    st = parseAuthorityAndPath(withSlashes, u);
  } else if (rest.empty() || rest.front() != '/') {
    // An absolute URI: a scheme of letters, digits, "+", "-" and "." that
    // begins with a letter.
    std::size_t i = 0;
    while (i < rest.size() && (isAlpha(rest[i]) || (i > 0 && (isDigit(rest[i]) || rest[i] == '+' ||
                                                              rest[i] == '-' || rest[i] == '.')))) {
      ++i;
    }
    // Refuses a target with no scheme characters, such as "?x", and one whose run does not end at
    // a colon, such as "index.html".
    if (i == 0 || i >= rest.size() || rest[i] != ':') {
      st = util::Error{std::string(kInvalidUri)};
    } else {
      u.scheme.assign(rest.substr(0, i));
      for (char& c : u.scheme) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      rest.remove_prefix(i + 1);
      if (rest.substr(0, 2) == "//") {
        st = parseAuthorityAndPath(rest, u);
      } else if (rest.empty() || rest.front() != '/') {
        u.opaque.assign(rest);
      } else {
        st = unescapePath(rest, u.path);
      }
    }
  } else {
    // A target that begins with "//" is a plain path here, not an authority as in parseUrl.
    st = unescapePath(rest, u.path);
  }
  if (!st.ok()) {
    // Replaces the Url that u refers to, hence the return before u could be touched again.
    result = std::move(st.error());
    return result;
  }
  if (q != std::string_view::npos && target != "*") u.rawQuery.assign(target.substr(q + 1));
  return result;
}

std::string escapePath(std::string_view path) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    // The unsigned value keeps the table index c >> 4 within 0 to 15 for bytes from 0x80 up. A
    // blank, 0x20, gives the digits 2 and 0, so "/a b" becomes "/a%20b".
    auto c = static_cast<unsigned char>(ch);
    if (keepInPath(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    }
  }
  return out;
}

std::string urlText(const Url& u) {
  std::string out;
  if (!u.scheme.empty()) {
    out += u.scheme;
    out += ':';
  }
  if (!u.opaque.empty()) {
    out += u.opaque;
  } else {
    // User and password are never printed: log lines must not carry credentials.
    if (!u.host.empty() || u.hasUser) {
      out += "//";
      out += u.host;
    }
    out += encodedPath(u.path);
  }
  if (!u.rawQuery.empty()) {
    out += '?';
    out += u.rawQuery;
  }
  return out;
}

std::string requestTarget(const Url& u) {
  std::string out;
  if (!u.opaque.empty()) {
    // A prefix test: rfind from position 0 can match only there. Opaque text that starts with "//"
    // needs its scheme in front to form an absolute URI.
    if (u.opaque.rfind("//", 0) == 0) {
      out += u.scheme;
      out += ':';
    }
    out += u.opaque;
  } else if (u.path.empty()) {
    out.push_back('/');
  } else {
    out = encodedPath(u.path);
  }
  // An empty query leaves no trace, so "/a?" is sent as "/a".
  if (!u.rawQuery.empty()) {
    out += '?';
    out += u.rawQuery;
  }
  return out;
}

}  // namespace http
