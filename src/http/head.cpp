#include "http/head.hpp"

#include <cstring>
#include <limits>

#include "util/strings.hpp"

namespace http {
namespace {

constexpr std::string_view kMalformedRequest = "malformed HTTP request";
constexpr std::string_view kMalformedVersion = "malformed HTTP version";
constexpr std::string_view kMalformedHeaderLine = "malformed MIME header line: ";
constexpr std::string_view kMalformedResponse = "malformed HTTP response";
constexpr std::string_view kMalformedStatus = "malformed HTTP status code";
constexpr std::string_view kUnsupportedEncoding = "unsupported transfer encoding";
constexpr std::string_view kTooManyEncodings = "too many transfer encodings";
constexpr std::string_view kBadContentLength = "bad Content-Length";
constexpr std::string_view kInvalidMethod = "invalid method";
constexpr std::string_view kInvalidTarget = "invalid request target";
constexpr std::string_view kInvalidFieldName = "invalid header field name";
constexpr std::string_view kInvalidFieldValue = "invalid header field value for";
constexpr std::string_view kConflictingLength = "conflicting Content-Length";
constexpr std::string_view kHeadWithBody = "body declared for HEAD";

constexpr std::uint64_t kMaxVersionNumber = 1000000;
// A status code longer than this is no number the system can hold.
constexpr std::size_t kMaxStatusDigits = 9;

// An error made of a fixed text, a blank and the offending text in double
// quotes.
util::Error badText(std::string_view what, std::string_view text) {
  std::string m(what);
  m += ' ';
  m += util::quote(text);
  return util::Error{std::move(m)};
}

// Hands out the lines of a head: each ends with LF, and a CR right before the
// LF is dropped. A last line without LF is still a line.
class LineReader {
 public:
  explicit LineReader(std::string_view head) : rest_(head) {}

  bool next(std::string_view& line) {
    if (rest_.empty()) return false;
    const void* lf = std::memchr(rest_.data(), '\n', rest_.size());
    std::size_t end =
        lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - rest_.data()) : rest_.size();
    line = rest_.substr(0, end);
    rest_.remove_prefix(lf ? end + 1 : end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return true;
  }

  // True when the next line continues the previous field (it begins with a
  // blank or a tab).
  bool continues() const { return !rest_.empty() && (rest_[0] == ' ' || rest_[0] == '\t'); }

 private:
  std::string_view rest_;
};

// Which bytes may stand where: a token (method, field name), a request target, a request's
// field value (visible bytes, blanks, tabs and bytes above ASCII), and the control bytes a
// response's name may not hold.
struct ByteClasses {
  bool token[256];
  bool target[256];
  bool value[256];
  bool control[256];
  constexpr ByteClasses() : token(), target(), value(), control() {
    constexpr std::string_view kTokenMarks = "!#$%&'*+-.^_`|~";
    for (int c = 0; c < 256; ++c) {
      const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      token[c] = alnum || kTokenMarks.find(static_cast<char>(c)) != std::string_view::npos;
      control[c] = c < 0x20 || c == 0x7f;
      target[c] = !control[c] && c != ' ';
      value[c] = !control[c] || c == '\t';
    }
  }
};
constexpr ByteClasses kBytes;

bool all(std::string_view s, const bool (&table)[256]) {
  for (char c : s) {
    if (!table[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

bool any(std::string_view s, const bool (&table)[256]) {
  for (char c : s) {
    if (table[static_cast<unsigned char>(c)]) return true;
  }
  return false;
}

bool isToken(std::string_view s) { return !s.empty() && all(s, kBytes.token); }

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimLeftBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trimRightSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool parseVersion(std::string_view v, int& major, int& minor) {
  if (v == "HTTP/1.1") {
    major = 1, minor = 1;
    return true;
  }
  if (v == "HTTP/1.0") {
    major = 1, minor = 0;
    return true;
  }
  if (v.substr(0, 5) != "HTTP/") return false;
  v.remove_prefix(5);
  auto dot = v.find('.');
  if (dot == std::string_view::npos) return false;
  std::uint64_t maj = 0, min = 0;
  if (!util::parseDecimal(v.substr(0, dot), maj) || !util::parseDecimal(v.substr(dot + 1), min) ||
      maj > kMaxVersionNumber || min > kMaxVersionNumber) {
    return false;
  }
  major = static_cast<int>(maj);
  minor = static_cast<int>(min);
  return true;
}

// The first Host value of a request, kept apart from the other fields.
struct HostField {
  bool seen = false;
  std::string value;
};

// How strictly field lines are read. A request's names must be tokens and its
// values free of control bytes other than tab: an origin that trims names or
// ends lines at a bare CR would otherwise read another head than the proxy
// did. A response's names drop trailing blanks and turn inner blanks into
// "-", but hold no control byte; NUL and CR in its values become blanks, so
// neither reaches a client.
enum class FieldRules { Request, Response };

// Turns the NUL and CR bytes of a response's value into blanks.
void blankOut(std::string& value) {
  for (char& c : value) {
    if (c == '\0' || c == '\r') c = ' ';
  }
}

// Reads field lines up to the empty line, joining continuation lines to their
// field. With `host`, Host fields are taken out of the map and the first value
// is kept there. A value is a view of the head unless it had to be rebuilt.
util::Status readFields(LineReader& lines, Header& h, HostField* host, FieldRules rules) {
  const bool request = rules == FieldRules::Request;
  std::string_view line;
  std::string rebuilt;
  while (lines.next(line)) {
    if (line.empty()) break;
    std::size_t colon = 0;
    while (colon < line.size() && line[colon] != ':') ++colon;
    if (colon == line.size() || isBlank(line[0])) {
      // A continuation with no field before it is as malformed as a line
      // without a colon.
      return util::Error{std::string(kMalformedHeaderLine) + std::string(line)};
    }
    std::string_view name = line.substr(0, colon);
    if (request) {
      if (!isToken(name)) return badText(kInvalidFieldName, name);
    } else {
      while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
      if (name.empty() || any(name, kBytes.control)) return badText(kInvalidFieldName, name);
    }
    std::string_view raw = line.substr(colon + 1);
    bool valueOk = !request || all(raw, kBytes.value);
    std::string_view value = trimRightSpace(trimLeftBlanks(raw));
    if (lines.continues()) {
      rebuilt.assign(value);
      while (lines.continues()) {
        std::string_view more;
        lines.next(more);
        valueOk = valueOk && (!request || all(more, kBytes.value));
        rebuilt += ' ';
        rebuilt.append(trimRightSpace(trimLeftBlanks(more)));
      }
      value = trimRightSpace(trimLeftBlanks(rebuilt));
    }
    if (!valueOk) return badText(kInvalidFieldValue, canonicalName(name));
    if (!request && value.find_first_of(std::string_view("\0\r", 2)) != std::string_view::npos) {
      std::string blanked(value);
      blankOut(blanked);
      rebuilt = std::move(blanked);
      value = util::trim(rebuilt);
    }
    if (host != nullptr && name.size() == 4 && util::equalFold(name, "host")) {
      if (!host->seen) {
        host->seen = true;
        host->value.assign(value);
      }
      continue;
    }
    h.addCanonical(name, value);
  }
  return util::okStatus();
}

// A "Pragma: no-cache" without "Cache-Control" asks for what "Cache-Control:
// no-cache" asks.
void applyPragma(Header& h) {
  if (h.get("Pragma") == "no-cache" && !h.has("Cache-Control")) {
    h.add("Cache-Control", "no-cache");
  }
}

// Whether the message asks to be the last on its connection; a "close" token
// on 1.1 and later also removes the Connection field.
bool closeFlag(int major, int minor, Header& h) {
  if (major < 1) return true;
  std::string_view conn = h.get("Connection");
  if (major == 1 && minor == 0) return !util::hasToken(conn, "keep-alive");
  if (util::hasToken(conn, "close")) {
    h.del("Connection");
    return true;
  }
  return false;
}

// Removes a request's Transfer-Encoding fields and tells whether the body is
// chunked; with chunking, Content-Length goes too. Every field counts, as one
// list, and chunked is the only coding a request may name: with any other, or
// with chunked twice, no reading of the body is sure.
util::Status requestTransferEncoding(Header& h, bool& chunked) {
  chunked = false;
  if (!h.has("Transfer-Encoding")) return util::okStatus();
  int count = 0;
  for (std::string_view value : h.values("Transfer-Encoding")) {
    for (;;) {
      auto comma = value.find(',');
      std::string_view part = util::trim(value.substr(0, comma));
      if (!util::equalFold(part, "chunked"))
        return badText(kUnsupportedEncoding, util::toLower(part));
      ++count;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  if (count > 1) {
    std::string all = "chunked";
    for (int i = 1; i < count; ++i) all += ",chunked";
    return badText(kTooManyEncodings, all);
  }
  h.del("Transfer-Encoding");
  chunked = true;
  h.del("Content-Length");
  return util::okStatus();
}

// Removes a response's Transfer-Encoding and tells whether the body is chunked;
// with chunking, Content-Length goes too.
util::Status transferEncoding(Header& h, bool& chunked) {
  chunked = false;
  if (!h.has("Transfer-Encoding")) return util::okStatus();
  std::string list(h.get("Transfer-Encoding"));
  h.del("Transfer-Encoding");
  int count = 0;
  std::string_view rest = list;
  for (;;) {
    auto comma = rest.find(',');
    std::string_view part = util::trim(rest.substr(0, comma));
    if (util::equalFold(part, "identity")) break;
    if (!util::equalFold(part, "chunked"))
      return badText(kUnsupportedEncoding, util::toLower(part));
    ++count;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (count > 1) {
    std::string all = "chunked";
    for (int i = 1; i < count; ++i) all += ",chunked";
    return badText(kTooManyEncodings, all);
  }
  chunked = count == 1;
  if (chunked) h.del("Content-Length");
  return util::okStatus();
}

// Reads Content-Length: `length` stays -1 when there is none or its value is
// empty (an empty value removes the field). Repeated fields must agree, and are
// then kept once; fields that disagree leave the length unknowable.
util::Status contentLength(Header& h, std::int64_t& length) {
  length = -1;
  if (!h.has("Content-Length")) return util::okStatus();
  std::string_view v = util::trim(h.get("Content-Length"));
  // Walked in place: one field, the common case, costs no list of values.
  int count = 0;
  for (const Field& f : h.fields()) {
    if (f.name != "Content-Length") continue;
    ++count;
    const std::string_view other = util::trim(f.value);
    if (other != v) {
      return util::Error{std::string(kConflictingLength) + " " + util::quote(v) + " and " +
                         util::quote(other)};
    }
  }
  if (count > 1) {
    h.set("Content-Length", std::string(v));
    v = util::trim(h.get("Content-Length"));
  }
  if (v.empty()) {
    h.del("Content-Length");
    return util::okStatus();
  }
  std::uint64_t n = 0;
  if (!util::parseDecimal(v, n) ||
      n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return badText(kBadContentLength, v);
  }
  length = static_cast<std::int64_t>(n);
  return util::okStatus();
}

}  // namespace

std::size_t findHeadEnd(std::string_view buf, std::size_t& scanned) {
  const char* p = buf.data();
  std::size_t i = scanned;
  while (i < buf.size()) {
    const void* lf = std::memchr(p + i, '\n', buf.size() - i);
    if (lf == nullptr) break;
    std::size_t k = static_cast<std::size_t>(static_cast<const char*>(lf) - p);
    // The line ending here is empty when the byte before (after an optional CR)
    // is a line feed or the start of the buffer.
    std::size_t start = k > 0 && p[k - 1] == '\r' ? k - 1 : k;
    if (start == 0 || p[start - 1] == '\n') {
      scanned = k + 1;
      return k + 1;
    }
    i = k + 1;
  }
  scanned = buf.size();
  return 0;
}

// Both parsers build their message inside the Result they return, and every
// path returns that one object, so a parsed head is never moved on its way out.

util::Result<Request> parseRequestHead(std::string_view head) {
  util::Result<Request> result{Request{}};
  Request& req = result.value();
  LineReader lines(head);
  std::string_view line;
  lines.next(line);
  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) {
    result = badText(kMalformedRequest, line);
    return result;
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view proto = line.substr(sp2 + 1);
  if (!isToken(method)) {
    result = badText(kInvalidMethod, method);
    return result;
  }
  if (!all(target, kBytes.target)) {
    result = badText(kInvalidTarget, target);
    return result;
  }
  if (!parseVersion(proto, req.major, req.minor)) {
    result = badText(kMalformedVersion, proto);
    return result;
  }
  auto url = parseRequestTarget(target, method == "CONNECT");
  if (!url.ok()) {
    result = std::move(url.error());
    return result;
  }
  req.method.assign(method);
  req.target.assign(target);
  req.url = std::move(url).value();

  // Stored, the fields take about the bytes they took in the head (their lengths stand where
  // colons and line ends stood): room for them all at once.
  req.header.reserveBytes(head.size());
  HostField host;
  auto st = readFields(lines, req.header, &host, FieldRules::Request);
  if (!st.ok()) {
    result = std::move(st.error());
    return result;
  }
  Header& h = req.header;
  req.host = req.url.host.empty() ? std::move(host.value) : req.url.host;
  applyPragma(h);
  req.close = closeFlag(req.major, req.minor, h);

  // A body declared both ways was framed by one of them before it got here,
  // and maybe not by the one used here: whatever follows it on the connection is
  // not read as a request.
  const bool bothFramings = h.has("Transfer-Encoding") && h.has("Content-Length");
  bool chunked = false;
  st = requestTransferEncoding(h, chunked);
  if (st.ok() && !chunked) st = contentLength(h, req.contentLength);
  if (st.ok() && req.method == "HEAD" && (chunked || req.contentLength > 0)) {
    // Whatever a HEAD request's body holds would be read as the next request.
    st = util::Error{std::string(kHeadWithBody)};
  }
  if (!st.ok()) {
    result = std::move(st.error());
    return result;
  }
  if (bothFramings) req.close = true;
  if (chunked) {
    req.contentLength = -1;
    req.bodyKind = BodyKind::Chunked;
  } else if (req.contentLength > 0) {
    req.bodyKind = BodyKind::Length;
  } else if (req.contentLength == 0) {
    req.bodyKind = BodyKind::Empty;
  } else if (req.method == "GET" || req.method == "HEAD") {
    req.contentLength = 0;
    req.bodyKind = BodyKind::Empty;
  } else {
    req.bodyKind = req.close ? BodyKind::UntilClose : BodyKind::Empty;
  }
  if (req.method == "HEAD") req.bodyKind = BodyKind::Empty;
  return result;
}

util::Result<ResponseHead> parseResponseHead(std::string_view head,
                                             std::string_view requestMethod) {
  util::Result<ResponseHead> result{ResponseHead{}};
  ResponseHead& resp = result.value();
  LineReader lines(head);
  std::string_view line;
  lines.next(line);
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) {
    result = badText(kMalformedResponse, line);
    return result;
  }
  std::string_view proto = line.substr(0, sp);
  std::string_view status = trimLeftBlanks(line.substr(sp + 1));
  auto sp2 = status.find(' ');
  std::string_view code = status.substr(0, sp2);
  std::string_view phrase =
      sp2 == std::string_view::npos ? std::string_view{} : status.substr(sp2 + 1);

  std::uint64_t n = 0;
  if (code.size() > kMaxStatusDigits || !util::parseDecimal(code, n)) {
    result = badText(kMalformedStatus, code);
    return result;
  }
  resp.status = static_cast<int>(n);
  if (!parseVersion(proto, resp.major, resp.minor)) {
    result = badText(kMalformedVersion, proto);
    return result;
  }
  resp.statusText.reserve(code.size() + 1 + phrase.size());
  resp.statusText.append(code).append(" ").append(phrase);

  resp.header.reserveBytes(head.size());
  auto st = readFields(lines, resp.header, nullptr, FieldRules::Response);
  Header& h = resp.header;
  if (st.ok()) {
    applyPragma(h);
    resp.close = closeFlag(resp.major, resp.minor, h);
  }
  bool chunked = false;
  if (st.ok()) st = transferEncoding(h, chunked);
  const bool noBodyStatus =
      (resp.status >= 100 && resp.status <= 199) || resp.status == 204 || resp.status == 304;
  // Statuses without a body ignore the length; a HEAD answer keeps it as the
  // size a GET would get.
  if (st.ok() && !chunked && !(noBodyStatus && requestMethod != "HEAD")) {
    st = contentLength(h, resp.contentLength);
  }
  if (!st.ok()) {
    result = std::move(st.error());
    return result;
  }
  if (requestMethod == "HEAD") {
    if (chunked) resp.contentLength = -1;
    resp.bodyKind = BodyKind::Empty;
  } else if (noBodyStatus) {
    resp.contentLength = 0;
    resp.bodyKind = BodyKind::Empty;
  } else if (chunked) {
    resp.contentLength = -1;
    resp.bodyKind = BodyKind::Chunked;
  } else if (resp.contentLength > 0) {
    resp.bodyKind = BodyKind::Length;
  } else if (resp.contentLength == 0) {
    resp.bodyKind = BodyKind::Empty;
  } else {
    resp.bodyKind = BodyKind::UntilClose;
    resp.close = true;
  }
  return result;
}

bool isInterimStatus(int status) { return status >= 100 && status <= 199 && status != 101; }

}  // namespace http
