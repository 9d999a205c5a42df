// The framing table: over a thousand requests, generated from pieces (spellings of
// Transfer-Encoding and Content-Length, chunked bodies, odd fields, request lines, line ends),
// each sent through the proxy (served in process with the real transport) to an origin that
// keeps every byte and reads only strictly framed requests. For each one the proxy refuses it, or
// the origin gets exactly the requests the client meant, each framed once; and a second client
// that comes after it, on its own connection, gets its own answer and nothing else.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <initializer_list>
#include <iostream>
#include <string>
#include <vector>

#include "forward/http_transport.hpp"
#include "support/raw_client.hpp"
#include "support/recording_origin.hpp"
#include "support/served_engine.hpp"

namespace {

using namespace std::string_literals;
using testsupport::RawClient;
using testsupport::RawReply;
using testsupport::RecordingOrigin;

// Compared with the whole raw reply, not just its status line, so a refusal that gained a header
// or a body would fail the vectors refused for their head.
constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\n\r\n";

// How a piece reads under HTTP/1.1.
enum class Validity {
  // The order of the enumerators is a ranking from best to worst. worst() compares them with >, so
  // an enumerator inserted or moved changes how pieces combine into one verdict.
  Strict,    // one reading only: the proxy must pass it on
  // For a vector that ends up here run() accepts both outcomes, but once it is forwarded the
  // origin must still have got exactly the method and body the client meant.
  Lenient,   // obsolete, or read differently by different peers: refused, or passed on as meant
  // A vector never ends up with this value: take() turns it into Refused, and generate() first
  // softens it to Lenient where a chunked coding overrides the length.
  BadValue,  // a field value without a sound reading; harmless when another field overrides it
  // The highest rank, so a single piece of this kind settles the whole vector, however sound its
  // other pieces are.
  Refused,   // no sound reading: the proxy must refuse it
};

// What a framing piece declares when it is read as written.
enum class Declares { Nothing, Chunked, Length };

// Whether the second request on the connection must reach the origin.
enum class Next { Must, Never, May };

// One row of the tables below. The name is more than a label: among() selects rows by it, so
// renaming a row can drop its combinations without any compile error.
struct FramingPiece {
  const char* name;
  // Complete head lines without their line ends, which stream() adds. generate() looks at
  // lines[0][0] to detect folding, so a coding or length row needs at least one line.
  std::vector<std::string> lines;  // "{n}": the body's length, "{n+1}", "{x}" in hexadecimal,
                                   // "{wrap}": 2^64 + n; a line starting with a blank folds
  Declares declares;
  // The verdict for the piece on its own. generate() combines it with the verdicts of the line
  // ends, the body and the other framing field.
  Validity validity;
};

// clang-format off
const FramingPiece kCodings[] = {
    {"chunked", {"Transfer-Encoding: chunked"}, Declares::Chunked, Validity::Strict},
    {"Chunked", {"Transfer-Encoding: Chunked"}, Declares::Chunked, Validity::Strict},
    {"CHUNKED", {"Transfer-Encoding: CHUNKED"}, Declares::Chunked, Validity::Strict},
    {"lower-case name", {"transfer-encoding: chunked"}, Declares::Chunked, Validity::Strict},
    {"upper-case name", {"TRANSFER-ENCODING: chunked"}, Declares::Chunked, Validity::Strict},
    {"no blank after the colon", {"Transfer-Encoding:chunked"}, Declares::Chunked, Validity::Strict},
    {"blanks around the value", {"Transfer-Encoding:   chunked   "}, Declares::Chunked, Validity::Strict},
    {"tabs around the value", {"Transfer-Encoding:\tchunked\t"}, Declares::Chunked, Validity::Strict},
    {"value folded onto the next line", {"Transfer-Encoding:", " chunked"}, Declares::Chunked, Validity::Lenient},
    {"value folded with a tab", {"Transfer-Encoding:", "\tchunked"}, Declares::Chunked, Validity::Lenient},
    {"empty element before", {"Transfer-Encoding: ,chunked"}, Declares::Chunked, Validity::Lenient},
    {"empty element after", {"Transfer-Encoding: chunked,"}, Declares::Chunked, Validity::Lenient},
    {"empty value", {"Transfer-Encoding:"}, Declares::Nothing, Validity::Lenient},
    {"chunked twice in a list", {"Transfer-Encoding: chunked, chunked"}, Declares::Chunked, Validity::Refused},
    {"chunked in two fields", {"Transfer-Encoding: chunked", "Transfer-Encoding: chunked"}, Declares::Chunked, Validity::Refused},
    {"gzip then chunked", {"Transfer-Encoding: gzip, chunked"}, Declares::Chunked, Validity::Refused},
    {"chunked then gzip", {"Transfer-Encoding: chunked, gzip"}, Declares::Chunked, Validity::Refused},
    {"chunked field then gzip field", {"Transfer-Encoding: chunked", "Transfer-Encoding: gzip"}, Declares::Chunked, Validity::Refused},
    {"gzip field then chunked field", {"Transfer-Encoding: gzip", "Transfer-Encoding: chunked"}, Declares::Chunked, Validity::Refused},
    {"identity", {"Transfer-Encoding: identity"}, Declares::Nothing, Validity::Refused},
    {"identity then chunked", {"Transfer-Encoding: identity, chunked"}, Declares::Chunked, Validity::Refused},
    {"chunked then identity", {"Transfer-Encoding: chunked, identity"}, Declares::Chunked, Validity::Refused},
    {"identity field then chunked field", {"Transfer-Encoding: identity", "Transfer-Encoding: chunked"}, Declares::Chunked, Validity::Refused},
    {"unknown coding", {"Transfer-Encoding: xchunked"}, Declares::Nothing, Validity::Refused},
    {"parameter on chunked", {"Transfer-Encoding: chunked;q=1"}, Declares::Chunked, Validity::Refused},
    {"quoted", {"Transfer-Encoding: \"chunked\""}, Declares::Chunked, Validity::Refused},
    {"a list folded onto the next line", {"Transfer-Encoding: chunked", " , gzip"}, Declares::Chunked, Validity::Refused},
    {"blank before the colon", {"Transfer-Encoding : chunked"}, Declares::Chunked, Validity::Refused},
    {"tab before the colon", {"Transfer-Encoding\t: chunked"}, Declares::Chunked, Validity::Refused},
    {"vertical tab before the colon", {"Transfer-Encoding\x0b: chunked"}, Declares::Chunked, Validity::Refused},
    {"form feed before the colon", {"Transfer-Encoding\x0c: chunked"}, Declares::Chunked, Validity::Refused},
    {"NUL before the colon", {"Transfer-Encoding\0: chunked"s}, Declares::Chunked, Validity::Refused},
    {"blank inside the name", {"Transfer Encoding: chunked"}, Declares::Chunked, Validity::Refused},
    {"vertical tab before the value", {"Transfer-Encoding: \x0b" "chunked"}, Declares::Chunked, Validity::Refused},
    {"NUL after the value", {"Transfer-Encoding: chunked\0"s}, Declares::Chunked, Validity::Refused},
    {"NUL inside the value", {"Transfer-Encoding: chu\0nked"s}, Declares::Chunked, Validity::Refused},
    {"bare CR ends the value", {"Transfer-Encoding: chunked\rX-Next: 1"}, Declares::Chunked, Validity::Refused},
    {"bare CR before the name", {"X-Other: 1\rTransfer-Encoding: chunked"}, Declares::Chunked, Validity::Refused},
    {"folded under the line before", {" Transfer-Encoding: chunked"}, Declares::Nothing, Validity::Lenient},
    {"folded with a tab under the line before", {"\tTransfer-Encoding: chunked"}, Declares::Nothing, Validity::Lenient},
    {"another field's name", {"X-Transfer-Encoding: chunked"}, Declares::Nothing, Validity::Strict},
    {"underscore for the hyphen", {"Transfer_Encoding: chunked"}, Declares::Nothing, Validity::Strict},
};

// Placeholders are filled from the body in use: with the 7-byte payload "Content-Length: 0x{x}" is
// sent as "Content-Length: 0x7". BadValue rows are refused alone but tolerated beside a chunked
// coding, while Refused rows are refused in both places.
const FramingPiece kLengths[] = {
    {"length", {"Content-Length: {n}"}, Declares::Length, Validity::Strict},
    {"lower-case name", {"content-length: {n}"}, Declares::Length, Validity::Strict},
    {"upper-case name", {"CONTENT-LENGTH: {n}"}, Declares::Length, Validity::Strict},
    {"no blank after the colon", {"Content-Length:{n}"}, Declares::Length, Validity::Strict},
    {"blanks around the value", {"Content-Length:   {n}   "}, Declares::Length, Validity::Strict},
    {"tabs around the value", {"Content-Length:\t{n}\t"}, Declares::Length, Validity::Strict},
    {"leading zeros", {"Content-Length: 000{n}"}, Declares::Length, Validity::Strict},
    {"the same length twice", {"Content-Length: {n}", "Content-Length: {n}"}, Declares::Length, Validity::Lenient},
    {"the same length twice in a list", {"Content-Length: {n}, {n}"}, Declares::Length, Validity::Lenient},
    {"value folded onto the next line", {"Content-Length:", " {n}"}, Declares::Length, Validity::Lenient},
    {"empty value", {"Content-Length:"}, Declares::Nothing, Validity::Lenient},
    {"folded under the line before", {" Content-Length: {n}"}, Declares::Nothing, Validity::Lenient},
    {"another field's name", {"X-Content-Length: {n}"}, Declares::Nothing, Validity::Strict},
    {"underscore for the hyphen", {"Content_Length: {n}"}, Declares::Nothing, Validity::Strict},
    {"plus sign", {"Content-Length: +{n}"}, Declares::Length, Validity::BadValue},
    {"minus sign", {"Content-Length: -{n}"}, Declares::Length, Validity::BadValue},
    {"decimal point", {"Content-Length: {n}.0"}, Declares::Length, Validity::BadValue},
    {"hexadecimal", {"Content-Length: 0x{x}"}, Declares::Length, Validity::BadValue},
    {"two numbers", {"Content-Length: {n} {n}"}, Declares::Length, Validity::BadValue},
    {"lengths that disagree in a list", {"Content-Length: {n}, {n+1}"}, Declares::Length, Validity::BadValue},
    {"lengths that disagree", {"Content-Length: {n}", "Content-Length: {n+1}"}, Declares::Length, Validity::BadValue},
    {"lengths that disagree, larger first", {"Content-Length: {n+1}", "Content-Length: {n}"}, Declares::Length, Validity::BadValue},
    {"an empty length and a number", {"Content-Length:", "Content-Length: {n}"}, Declares::Length, Validity::BadValue},
    {"wraps around 64 bits", {"Content-Length: {wrap}"}, Declares::Length, Validity::BadValue},
    {"too many digits", {"Content-Length: 99999999999999999999"}, Declares::Length, Validity::BadValue},
    {"Arabic-Indic digit", {"Content-Length: \xd9\xa5"}, Declares::Length, Validity::BadValue},
    {"blank before the colon", {"Content-Length : {n}"}, Declares::Length, Validity::Refused},
    {"tab before the colon", {"Content-Length\t: {n}"}, Declares::Length, Validity::Refused},
    {"NUL before the colon", {"Content-Length\0: {n}"s}, Declares::Length, Validity::Refused},
    {"blank inside the name", {"Content Length: {n}"}, Declares::Length, Validity::Refused},
    {"NUL after the value", {"Content-Length: {n}\0"s}, Declares::Length, Validity::Refused},
    {"vertical tab before the value", {"Content-Length: \x0b{n}"}, Declares::Length, Validity::Refused},
    {"bare CR ends the value", {"Content-Length: {n}\rX-Next: 1"}, Declares::Length, Validity::Refused},
};

// Fields that frame nothing but must not reach an origin unchecked.
const FramingPiece kFields[] = {
    {"tab inside a value", {"X-A: a\tb"}, Declares::Nothing, Validity::Strict},
    {"bytes above ASCII inside a value", {"X-A: caf\xc3\xa9 \xff"}, Declares::Nothing, Validity::Strict},
    {"empty value", {"X-A:"}, Declares::Nothing, Validity::Strict},
    {"lower-case name", {"x-a: A"}, Declares::Nothing, Validity::Strict},
    {"every token character in a name", {"!#$%&'*+-.^_`|~: v"}, Declares::Nothing, Validity::Strict},
    {"folded value", {"X-A: a", " b"}, Declares::Nothing, Validity::Lenient},
    {"NUL inside a name", {"X\0nul: v"s}, Declares::Nothing, Validity::Refused},
    {"NUL inside a value", {"Y: a\0b"s}, Declares::Nothing, Validity::Refused},
    {"empty name", {": empty-name"}, Declares::Nothing, Validity::Refused},
    {"vertical tab inside a value", {"X-A: a\x0b" "b"}, Declares::Nothing, Validity::Refused},
    {"tab before the colon", {"X-A\t: v"}, Declares::Nothing, Validity::Refused},
    {"blank before the colon", {"X-A : v"}, Declares::Nothing, Validity::Refused},
    {"blank inside a name", {"X A: v"}, Declares::Nothing, Validity::Refused},
    {"bare CR inside a value", {"X-A: a\rb"}, Declares::Nothing, Validity::Refused},
    {"DEL inside a value", {"X-A: a\x7f"}, Declares::Nothing, Validity::Refused},
    {"DEL inside a name", {"X\x7f" "A: v"}, Declares::Nothing, Validity::Refused},
    {"escape inside a value", {"X-A: \x1b[1m"}, Declares::Nothing, Validity::Refused},
    {"a line injected after a bare CR", {"X-A: v\rContent-Length: 0"}, Declares::Nothing, Validity::Refused},
    {"separator inside a name", {"X@A: v"}, Declares::Nothing, Validity::Refused},
};
// clang-format on

struct BodyPiece {
  // Also the key that keyBody() and generate() select by, so it has to stay in step with the names
  // listed there.
  std::string name;
  // Sent exactly as written, also under bare LF heads. A row containing a NUL needs the s suffix
  // on its literal, or the string would end at that NUL.
  std::string bytes;
  // The body after the chunk framing is removed. It is empty for Refused rows, where no body
  // should arrive at the origin at all.
  std::string meant;
  // Concerns the chunk framing alone, which is read after the head, so a Refused body does not
  // demand the raw 400 line.
  Validity validity;
};

// A request for another path, hidden in body bytes: an origin that frames the body otherwise
// than the proxy does takes it for a request of its own.
const std::string kHidden = "0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";

// Lower-case digits without a prefix, as a chunk size is written: 40 gives "28". The buffer holds
// the 16 digits of a 64-bit size with room to spare.
std::string hex(std::size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

// The size counts every byte of the data, line ends included. kHidden is 40 bytes, so it becomes
// "28\r\n", the data, and "\r\n0\r\n\r\n", 51 bytes in all. The "0\r\n\r\n" at the start of
// kHidden is then plain data, and only a reader that ignores the size takes it for the end of the
// body.
std::string oneChunk(const std::string& data) {
  return hex(data.size()) + "\r\n" + data + "\r\n0\r\n\r\n";
}

// The first row must stay a strict one: generate() uses bodies[0] as the ordinary body beside the
// odd fields. The size in "size that wraps to 5" is 2^64 + 5, which a 64-bit counter without an
// overflow check would read as 5.
std::vector<BodyPiece> chunkedBodies() {
  return {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello", Validity::Strict},
      {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world", Validity::Strict},
      {"one-byte chunks", "1\r\nh\r\n1\r\ne\r\n1\r\nl\r\n1\r\nl\r\n1\r\no\r\n0\r\n\r\n", "hello",
       Validity::Strict},
      {"leading zeros", "005\r\nhello\r\n0\r\n\r\n", "hello", Validity::Strict},
      {"upper-case size", "A\r\n0123456789\r\n0\r\n\r\n", "0123456789", Validity::Strict},
      {"lower-case size", "a\r\n0123456789\r\n0\r\n\r\n", "0123456789", Validity::Strict},
      {"extension", "5;a=b\r\nhello\r\n0\r\n\r\n", "hello", Validity::Strict},
      {"quoted extension", "5;a=\"b c\"\r\nhello\r\n0\r\n\r\n", "hello", Validity::Strict},
      {"blank before the extension", "5 ;a\r\nhello\r\n0\r\n\r\n", "hello", Validity::Strict},
      {"extension on the last chunk", "5\r\nhello\r\n0;a=b\r\n\r\n", "hello", Validity::Strict},
      {"trailer", "5\r\nhello\r\n0\r\nX-T: 1\r\n\r\n", "hello", Validity::Strict},
      {"framing fields as trailers",
       "5\r\nhello\r\n0\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n", "hello",
       Validity::Strict},
      {"a request inside a chunk", oneChunk(kHidden), kHidden, Validity::Strict},
      {"CR LF inside the data", "6\r\nab\r\ncd\r\n0\r\n\r\n", "ab\r\ncd", Validity::Strict},
      {"empty body", "0\r\n\r\n", "", Validity::Strict},
      {"blank after the size", "5 \r\nhello\r\n0\r\n\r\n", "hello", Validity::Lenient},
      {"tab after the size", "5\t\r\nhello\r\n0\r\n\r\n", "hello", Validity::Lenient},
      {"bare LF after the sizes", "5\nhello\r\n0\n\n", "hello", Validity::Lenient},
      {"control byte in an extension", "5;a\x01\r\nhello\r\n0\r\n\r\n", "hello", Validity::Lenient},
      {"trailer line without a colon", "5\r\nhello\r\n0\r\njunk\r\n\r\n", "hello",
       Validity::Lenient},
      {"bare CR in a trailer", "5\r\nhello\r\n0\r\nX: a\rb\r\n\r\n", "hello", Validity::Lenient},
      {"plus sign", "+5\r\nhello\r\n0\r\n\r\n", "", Validity::Refused},
      {"minus sign", "-5\r\nhello\r\n0\r\n\r\n", "", Validity::Refused},
      {"blank before the size", " 5\r\nhello\r\n0\r\n\r\n", "", Validity::Refused},
      {"hexadecimal prefix", "0x5\r\nhello\r\n0\r\n\r\n", "", Validity::Refused},
      {"NUL after the size", "5\0\r\nhello\r\n0\r\n\r\n"s, "", Validity::Refused},
      {"size beyond 64 bits", "fffffffffffffffff\r\nhello\r\n0\r\n\r\n", "", Validity::Refused},
      {"size that wraps to 5", "10000000000000005\r\nhello\r\n0\r\n\r\n", "", Validity::Refused},
      {"bare CR after the size", "5\rhello\r\n0\r\n\r\n", "", Validity::Refused},
      {"data longer than its size", "3\r\nhello\r\n0\r\n\r\n", "", Validity::Refused},
      {"data without its CR LF", "5\r\nhello0\r\n\r\n", "", Validity::Refused},
      {"bare LF after the data", "5\r\nhello\n0\r\n\r\n", "", Validity::Refused},
      {"not a number", "g\r\nhello\r\n0\r\n\r\n", "", Validity::Refused},
      {"underscore in the size", "5_0\r\nhello\r\n0\r\n\r\n", "", Validity::Refused},
      {"empty size line", "\r\n5\r\nhello\r\n0\r\n\r\n", "", Validity::Refused},
  };
}

// Request lines: method, what follows "/v<N>" in the target, the version, and what the origin
// gets after "/v<N>".
struct LinePiece {
  // Only shown in the vector's name; unlike the names of codings, lengths and bodies it selects
  // nothing.
  const char* name;
  // stream() adds one blank after it, so "POST " puts two blanks on the wire.
  std::string method;
  // Goes to the proxy byte for byte, behind the number that makes the path unique.
  std::string suffix;
  // Placed directly before the line end, so trailing bytes such as a blank or a NUL belong to the
  // request line.
  std::string version;
  // Differs from the suffix where the proxy rewrites the target: "/%41" must arrive as "/A", and
  // "%0d%0a" as "%0D%0A", still escaped. It stays empty in Refused rows, for which no request
  // should arrive.
  std::string originSuffix;
  // Applied through take(), so a refused request line must be answered with the raw 400 line.
  Validity validity;
};

// clang-format off
const LinePiece kLines[] = {
    {"lower-case method", "post", "", "HTTP/1.1", "", Validity::Strict},
    {"query", "POST", "?q=1&r=2", "HTTP/1.1", "?q=1&r=2", Validity::Strict},
    {"escaped letter", "POST", "/%41", "HTTP/1.1", "/A", Validity::Strict},
    {"escaped CR LF", "POST", "/%0d%0aX:%20y", "HTTP/1.1", "/%0D%0AX:%20y", Validity::Strict},
    {"bytes above ASCII in the target", "POST", "/caf\xc3\xa9", "HTTP/1.1", "/caf%C3%A9", Validity::Lenient},
    {"long minor version", "POST", "", "HTTP/1.10", "", Validity::Lenient},
    {"CR inside the method", "PO\rST", "", "HTTP/1.1", "", Validity::Refused},
    {"NUL inside the method", "PO\0ST"s, "", "HTTP/1.1", "", Validity::Refused},
    {"separator inside the method", "PO(ST", "", "HTTP/1.1", "", Validity::Refused},
    {"tab after the method", "POST\t", "", "HTTP/1.1", "", Validity::Refused},
    {"two blanks after the method", "POST ", "", "HTTP/1.1", "", Validity::Refused},
    {"CR inside the target", "POST", "?q=1\rX-Injected:%20yes", "HTTP/1.1", "", Validity::Refused},
    {"tab inside the target", "POST", "\tx", "HTTP/1.1", "", Validity::Refused},
    {"NUL inside the target", "POST", "\0x"s, "HTTP/1.1", "", Validity::Refused},
    {"DEL inside the target", "POST", "\x7f", "HTTP/1.1", "", Validity::Refused},
    {"blank after the version", "POST", "", "HTTP/1.1 ", "", Validity::Refused},
    {"NUL after the version", "POST", "", "HTTP/1.1\0"s, "", Validity::Refused},
    {"lower-case version", "POST", "", "http/1.1", "", Validity::Refused},
};
// clang-format on

// One generated request, the second one behind it, and what the client meant by them.
struct Vector {
  // Lists the pieces used, and is what identifies the vector in the failure report.
  std::string name;
  // The origin must see the method unchanged, including its case: "post" has to arrive as "post".
  std::string method = "POST";
  // Both stay empty except in request-line vectors, so the plain target "/v<N>" is expected back
  // as it was sent.
  std::string suffix, originSuffix;
  std::string version = "HTTP/1.1";
  // The order matters: a line that starts with a blank or tab continues the one before it, which
  // is X-Before when the piece comes first.
  std::vector<std::string> lines;  // after the Host and X-Before lines
  std::string body;
  // Affects neither the body nor the second request, which keep their own line ends.
  bool lf = false;  // head lines end with a bare LF
  // Starts at the best rank because pieces can only worsen it, through worst().
  Validity validity = Validity::Strict;
  // Stays false when only the chunked body is at fault. The proxy may by then have answered
  // differently or just ended the connection, so run() does not insist on the raw line.
  bool refusedInHead = false;  // when refused, refused for its head (the raw 400 line)
  // Stays empty when nothing declares a body, since the request then ends with its head.
  std::string meant;           // the body the client meant for the first request
  // generate() sets Never where leftover body bytes stand in front of the second request, and
  // settle() adjusts what is left.
  Next next = Next::Must;
};

// Works on the declaration order of Validity: Strict with Lenient gives Lenient, and Refused beats
// everything.
Validity worst(Validity a, Validity b) { return a > b ? a : b; }

// Takes the line by value and edits that copy, so the shared tables keep their placeholders for
// the next vector.
std::string expand(std::string line, std::size_t n) {
  auto put = [&](const std::string& key, const std::string& value) {
    // Searches from the start after each replacement, which ends only because no value contains
    // its own key. "{n}, {n}" with 7 becomes "7, 7" in two rounds.
    for (auto at = line.find(key); at != std::string::npos; at = line.find(key))
      line.replace(at, key.size(), value);
  };
  char wrap[32];
  // 2^64 is 18446744073709551616, so the last three digits are 616 + n: a 7-byte body gives
  // 18446744073709551623, which wraps to 7. This holds up to n = 383; above that the sum needs a
  // fourth digit and the number is no longer 2^64 + n.
  std::snprintf(wrap, sizeof wrap, "18446744073709551%03zu", 616 + n);
  // The closing brace is part of each key, so "{n}" does not match inside "{n+1}" and the order of
  // these calls is free.
  put("{n+1}", std::to_string(n + 1));
  put("{n}", std::to_string(n));
  put("{x}", hex(n));
  put("{wrap}", wrap);
  return line;
}

// Appends to what is already there, so the order of calls is the order of the lines on the wire.
// Codings and other fields have no placeholders, and their callers pass 0.
void addLines(Vector& v, const FramingPiece& p, std::size_t n) {
  for (const auto& l : p.lines) v.lines.push_back(expand(l, n));
}

// Sets what a head piece makes of the vector: refused for its head, or as valid as it is.
void take(Vector& v, Validity piece) {
  // Taken by itself a bad length leaves the body without a sound end. A caller that knows a coding
  // overrides it must pass Lenient instead.
  if (piece == Validity::BadValue) piece = Validity::Refused;
  // Goes for every piece passed in here, so a fault in the body must be merged with worst()
  // directly.
  if (piece == Validity::Refused) v.refusedInHead = true;
  v.validity = worst(v.validity, piece);
}

// Fills in the second request's fate once the pieces are in.
void settle(Vector& v, bool bothFramings) {
  // A refused request is never followed by another on its connection. run() reports a forwarded
  // one before it looks at next, so the value left here has no effect.
  if (v.validity == Validity::Refused) return;
  // Applies even to a Strict vector: plain chunked beside "Content-Length: 51" must be forwarded,
  // yet the connection may carry no further request to the origin.
  if (bothFramings) {
    v.next = Next::Never;
  } else if (v.next == Next::Must && v.validity != Validity::Strict) {
    // The proxy may refuse a lenient request, and then the second one does not arrive either, so
    // its absence proves nothing. A Never set earlier is kept.
    v.next = Next::May;
  }
}

// Pieces paired with everything; the others are paired with a few that stand for the rest, so the
// table stays large enough to mean something and small enough for the sanitizer build.
bool among(std::string_view name, std::initializer_list<std::string_view> names) {
  // Compares whole names. A name that matches no row is not noticed here; the combinations are
  // just missing from the table.
  return std::find(names.begin(), names.end(), name) != names.end();
}
// Covers a plain coding, another spelling of the name, a folded value, and two pieces that look
// like a coding but declare nothing.
bool wideCoding(std::string_view name) {
  return among(name, {"chunked", "upper-case name", "value folded onto the next line",
                      "folded under the line before", "another field's name"});
}
// One ordinary body, one that hides a request and one that must be refused, so each coding
// spelling meets all three outcomes.
bool keyBody(std::string_view name) {
  return among(name, {"one chunk", "a request inside a chunk", "plus sign"});
}
// One of each kind: a sound length, a repeated one, a contradiction, and a field that is no length
// at all.
bool keyLength(std::string_view name) {
  return among(
      name, {"length", "the same length twice", "lengths that disagree", "another field's name"});
}

// Each block below follows the same steps: take() the line ends, add the lines, take() the pieces,
// set the body and what was meant, then settle(). settle() comes after the verdicts because it
// reads the combined one. The result is the same on every run, so the number in a failure message
// keeps naming the same vector until the tables change.
std::vector<Vector> generate() {
  std::vector<Vector> out;
  const auto bodies = chunkedBodies();
  // The first payload is 7 bytes, which the fixed "Content-Length: 7" lines further down rely on;
  // changing it means changing them too.
  const std::string payloads[] = {"hello\r\n", kHidden};
  for (bool lf : {false, true}) {
    const std::string style = lf ? " (LF)" : "";
    // Transfer codings with chunked bodies: every body under the wide spellings, the key ones
    // under the rest. Bare LF line ends change only the head, so under them two bodies do.
    for (const auto& coding : kCodings) {
      for (const auto& body : bodies) {
        // With CR LF, "gzip then chunked" meets only the key bodies, while "chunked" meets every
        // one. With bare LF each coding meets the same two bodies, and "plus sign" is left out.
        if (lf ? body.name != "one chunk" && body.name != "a request inside a chunk"
               : !wideCoding(coding.name) && !keyBody(body.name)) {
          continue;
        }
        Vector v;
        v.name = "coding " + std::string(coding.name) + ", body " + body.name + style;
        v.lf = lf;
        // Bare LF makes the vector Lenient at best, so refusing it is accepted but a wrong body at
        // the origin is not.
        take(v, lf ? Validity::Lenient : Validity::Strict);
        addLines(v, coding, 0);
        take(v, coding.validity);
        v.body = body.bytes;
        if (coding.declares == Declares::Chunked) {
          v.meant = body.meant;
          // Uses worst() rather than take() to leave refusedInHead alone: "chunked" with the body
          // "+5" is Refused, but for its body and not its head.
          v.validity = worst(v.validity, body.validity);
        } else {
          // With no framing declared the first request has an empty body, and "5\r\nhello..."
          // stands where the next request line should be. The sound request behind it must not get
          // through.
          v.next = Next::Never;  // the chunks are read as a request and refused
        }
        settle(v, false);
        out.push_back(std::move(v));
      }
    }
    // Lengths, for every method (for POST under bare LF line ends).
    for (const auto& length : kLengths) {
      // The hidden payload starts with "0\r\n\r\n" and then a full request, so a peer that ignores
      // the length and skips the junk would show up as a request for /smuggled.
      for (const auto& payload : payloads) {
        for (const char* method : {"POST", "PUT", "GET", "HEAD"}) {
          if (lf && std::string_view(method) != "POST") continue;
          Vector v;
          v.name = std::string(method) + " length " + length.name +
                   (payload == kHidden ? ", hidden request" : "") + style;
          v.method = method;
          v.lf = lf;
          take(v, lf ? Validity::Lenient : Validity::Strict);
          // The length is that of the payload, 7 or 40 bytes, so "{n+1}" claims exactly one byte
          // of the second request as well.
          addLines(v, length, payload.size());
          take(v, length.validity);
          v.body = payload;
          // GET with a length is expected to keep its body just as POST does; only HEAD is treated
          // differently.
          if (length.declares == Declares::Length) {
            v.meant = payload;
            // A HEAD request has no body to declare.
            if (v.method == "HEAD") take(v, Validity::Refused);
          } else {
            // The payload is left over as the start of the next request, and neither it nor what
            // follows may reach the origin.
            v.next = Next::Never;
          }
          settle(v, false);
          out.push_back(std::move(v));
        }
      }
    }
    // Both framings over one chunked body that hides a request: every length beside the wide
    // codings, the key lengths beside the rest, and every length before plain chunked.
    const std::string chunked = oneChunk(kHidden);
    for (const auto& coding : kCodings) {
      for (const auto& length : kLengths) {
        for (bool lengthFirst : {false, true}) {
          // These combinations are built with CR LF only, so both style and the line-end verdict
          // are neutral in this block.
          if (lf) continue;
          // Putting the length first is tried with plain "chunked" alone. Otherwise a pair is kept
          // when either its coding is wide or its length is a key one.
          if (lengthFirst ? std::string_view(coding.name) != "chunked"
                          : !wideCoding(coding.name) && !keyLength(length.name)) {
            continue;
          }
          Vector v;
          v.name = "coding " + std::string(coding.name) + " and length " + length.name +
                   (lengthFirst ? ", length first" : "") + style;
          v.lf = lf;
          take(v, lf ? Validity::Lenient : Validity::Strict);
          // The length is 51, the size of the raw chunked bytes, so both framings end at the same
          // byte. They differ in what the body is: 40 decoded bytes or all 51, and that difference
          // shows which one was obeyed.
          if (lengthFirst) addLines(v, length, chunked.size());
          addLines(v, coding, 0);
          if (!lengthFirst) addLines(v, length, chunked.size());
          // A folded piece joins the line before it, which is now the other framing field.
          const bool folds = (lengthFirst ? coding : length).lines[0][0] == ' ' ||
                             (lengthFirst ? coding : length).lines[0][0] == '\t';
          take(v, coding.validity);
          // Read from the table and not from the verdict, so a coding that must be refused counts
          // too; its Refused then decides the vector.
          const bool chunkedWins = coding.declares == Declares::Chunked;
          // The coding overrides the length, whatever its value.
          Validity lengthValidity = length.validity;
          // "Content-Length: +51" beside a chunked coding may be refused or ignored. A Refused
          // length, such as one with a NUL, stays refused because the field line itself is broken.
          if (chunkedWins && lengthValidity == Validity::BadValue)
            lengthValidity = Validity::Lenient;
          take(v, lengthValidity);
          // A folded length turns the line before it into "Transfer-Encoding: chunked
          // Content-Length: 51", so passing it on cannot be demanded.
          if (folds) take(v, Validity::Lenient);
          v.body = chunked;
          if (chunkedWins) {
            // The chunked reading is expected, so the origin gets the 40 decoded bytes with the
            // hidden request as data.
            v.meant = kHidden;
          } else if (length.declares == Declares::Length) {
            // Here the coding is a look-alike such as X-Transfer-Encoding, so the chunk sizes are
            // ordinary body bytes and all 51 must arrive.
            v.meant = chunked;
          } else {
            // With neither framing in force the chunked bytes follow a finished request and are
            // read as the next one.
            v.next = Next::Never;
          }
          // Both must really declare something: beside X-Content-Length the connection stays
          // usable and the second request is still expected.
          settle(v, chunkedWins && length.declares != Declares::Nothing);
          // A length field the proxy may see even when it declares nothing.
          if (chunkedWins && v.next == Next::Must && length.validity != Validity::Strict)
            v.next = Next::May;
          out.push_back(std::move(v));
        }
      }
    }
    // Other fields beside each framing (in front of it under bare LF line ends).
    for (const auto& field : kFields) {
      for (bool chunkedBody : {false, true}) {
        for (bool fieldFirst : {false, true}) {
          // Under bare LF only the order in which the odd field could swallow or hide the framing
          // line behind it is tried.
          if (lf && !fieldFirst) continue;
          Vector v;
          v.name = std::string("field ") + field.name + (chunkedBody ? ", chunked" : ", length") +
                   (fieldFirst ? ", field first" : "") + style;
          v.lf = lf;
          take(v, lf ? Validity::Lenient : Validity::Strict);
          const std::string framing =
              chunkedBody ? "Transfer-Encoding: chunked" : "Content-Length: 7";
          // Exactly one of the two pushes of the framing line runs, which puts the field either
          // behind it or in front of it.
          if (!fieldFirst) v.lines.push_back(framing);
          addLines(v, field, 0);
          if (fieldFirst) v.lines.push_back(framing);
          take(v, field.validity);
          // Body and framing line have to agree: the single chunk for the coding, the 7 bytes of
          // the first payload for the length.
          v.body = chunkedBody ? bodies[0].bytes : payloads[0];
          v.meant = chunkedBody ? bodies[0].meant : payloads[0];
          settle(v, false);
          out.push_back(std::move(v));
        }
      }
    }
    // Request lines.
    for (const auto& line : kLines) {
      Vector v;
      v.name = std::string("request line ") + line.name + style;
      v.method = line.method;
      v.suffix = line.suffix;
      v.originSuffix = line.originSuffix;
      v.version = line.version;
      v.lf = lf;
      take(v, lf ? Validity::Lenient : Validity::Strict);
      // Sound framing throughout, so the verdict depends on the request line and the line ends
      // alone.
      v.lines.push_back("Content-Length: 7");
      take(v, line.validity);
      v.body = payloads[0];
      v.meant = payloads[0];
      settle(v, false);
      out.push_back(std::move(v));
    }
  }
  // The position in this list becomes the number in the paths /v<N>, /next<N> and /victim<N>.
  return out;
}

// One origin and one proxy serve all vectors, so origin connections may carry over from one to the
// next. That is why run() works with counts taken beforehand and paths that contain the vector's
// number.
class DesyncTable : public ::testing::Test {
 protected:
  // Proxy and clients live in this process, and a peer may close while the other side still
  // writes. Without this, such a write could end the whole test run instead of failing with an
  // error.
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  // Gives the absolute form of the target, which tells the proxy which origin to contact.
  std::string url(const std::string& path) const { return "http://" + origin_.hostPort() + path; }

  // The bytes the first client sends: the vector's request, then a second one that closes.
  std::string stream(const Vector& v, std::size_t i) const {
    // Only the head of the first request uses this; the body and the second request are the same
    // for both styles.
    const std::string eol = v.lf ? "\n" : "\r\n";
    // X-Before gives a folded piece a harmless line to attach to. Without it, the fold would
    // continue the Host line.
    std::string s = v.method + " " + url("/v" + std::to_string(i) + v.suffix) + " " + v.version +
                    eol + "Host: " + origin_.hostPort() + eol + "X-Before: 1" + eol;
    for (const auto& l : v.lines) s += l + eol;
    s += eol + v.body;
    // Sent in one piece with the first request, so bytes the proxy fails to count shift into or
    // out of this one. "Connection: close" makes the connection end, which the reading loop in
    // run() waits for.
    s += "GET " + url("/next" + std::to_string(i)) + " HTTP/1.1\r\nHost: " + origin_.hostPort() +
         "\r\nConnection: close\r\n\r\n";
    return s;
  }

  // Runs one vector; returns what went wrong, or "" when it held.
  std::string run(const Vector& v, std::size_t i, bool& forwarded) {
    // The checks go from the outside in: both connections must behave, then the origin's record
    // must match, then the verdict, and last the number and kind of answers. The first check that
    // fails names the problem, so later ones can rely on earlier ones.
    const std::string id = std::to_string(i);
    // Taken before anything is sent, because the origin's record keeps growing over all vectors.
    const std::size_t before = origin_.requestCount();
    const std::size_t faultsBefore = origin_.faultCount();

    RawClient first(proxy_.port(), 3);
    if (!first.send(stream(v, i))) return "the proxy did not take the request";
    std::vector<RawReply> replies;
    while (!first.atEnd()) {
      // An answer to HEAD has no body even if it states a length. Only the first request can be a
      // HEAD; the second is always a GET.
      auto r = first.readReply(replies.empty() && v.method == "HEAD");
      if (!r.complete) return "the first connection neither answered nor ended: " + r.raw;
      replies.push_back(std::move(r));
      // Two requests can bring at most two answers and one refusal, and the limit also keeps this
      // loop finite.
      if (replies.size() > 3) return "more answers than requests";
    }

    // Opened only after the first connection has ended. If stray bytes of the first client were
    // left on an origin connection that is used again, this client would get the wrong answer.
    RawClient second(proxy_.port(), 3);
    second.send("GET " + url("/victim" + id) + " HTTP/1.1\r\nConnection: close\r\n\r\n");
    const auto victim = second.readReply();
    // The echoed path contains the vector's number, so an answer meant for another request is
    // recognised. Nothing may follow it on the connection either.
    if (!victim.complete || victim.statusLine != "HTTP/1.1 200 OK" ||
        victim.body != RecordingOrigin::echoText("GET", "/victim" + id, 0) || !second.atEnd()) {
      return "the second client got " + victim.raw;
    }

    // A fault means the origin met bytes it could not frame strictly, even if every client got a
    // fitting answer.
    if (origin_.faultCount() != faultsBefore) return "the origin read " + origin_.faults().back();
    auto got = origin_.requestsSince(before);
    if (got.empty() || got.back().target != "/victim" + id)
      return "the victim's request is not last";
    // What remains was caused by the first connection alone.
    got.pop_back();
    // Vector 12 with the suffix "/%41" is sent as /v12/%41 and expected as /v12/A.
    const std::string target = "/v" + id + v.originSuffix;
    std::size_t k = 0;
    // Written for the caller as well. On the earlier returns it keeps the false the caller set.
    forwarded = k < got.size() && got[k].target == target;
    if (forwarded) {
      if (got[k].method != v.method) return "method " + got[k].method;
      if (got[k].body != v.meant) return "the origin got the body \"" + got[k].body + "\"";
      ++k;
    }
    // A second request that arrives without the first is not counted here, so the check after it
    // reports it as unexpected.
    const bool nextCame = forwarded && k < got.size() && got[k].target == "/next" + id;
    if (nextCame) ++k;
    // Catches whatever is left over, above all /smuggled. As k never exceeds the size, got[k]
    // exists whenever the two differ.
    if (k != got.size()) return "the origin got a request for " + got[k].target;

    // Lenient passes this check and the next one, since either outcome is allowed for it.
    if (v.validity == Validity::Refused && forwarded) return "forwarded, not refused";
    if (v.validity == Validity::Strict && !forwarded) return "refused, not forwarded";
    if (forwarded && v.next == Next::Must && !nextCame) return "the second request did not follow";
    if (v.next == Next::Never && nextCame) return "the second request reached the origin";

    // The client's answers: one per request the origin got, in order, then at most a refusal.
    std::size_t r = 0;
    // The entries serve only as marks: an empty one stands for a request that did not arrive and
    // is skipped.
    for (const auto& req : std::vector<std::string>{forwarded ? target : "", nextCame ? "n" : ""}) {
      if (req.empty()) continue;
      // Answers must come in request order with no refusal in between, so the first r replies all
      // have to be 200.
      if (r >= replies.size() || replies[r].statusLine != "HTTP/1.1 200 OK")
        return "an answer is missing";
      ++r;
    }
    if (replies.size() > r + 1) return "answers beyond the requests";
    // One reply more than the origin had requests can only be a refusal by the proxy, so a 200
    // here would be an answer nobody gave.
    if (replies.size() == r + 1) {
      if (replies[r].statusLine.find(" 200 ") != std::string::npos)
        return "an answer for a request the origin never got";
      // Checked only for vectors that must be refused for their head. A lenient one that was
      // turned down may be answered in another form.
      if (!forwarded && v.refusedInHead && replies[r].raw != kBadRequest)
        return "refused with " + replies[r].raw;
    }
    // Besides the exact text there must be exactly one reply: silence fails, and so does going on
    // to answer the second request.
    if (!forwarded && v.refusedInHead && replies.size() != 1) return "no raw 400 line";
    return "";
  }

  // Declared before the proxy and so destroyed after it: the proxy goes down while the origin it
  // talks to still exists.
  RecordingOrigin origin_;
  testsupport::ServedEngine proxy_{forward::makeHttpTransport()};
};

// Shows CR as \x0d and NUL as \x00, so a failure message reveals the bytes that matter and stays
// on one line.
std::string printable(const std::string& s) {
  std::string out;
  // Unsigned, because with a signed char a byte such as 0xff would be negative and would be
  // widened to more digits than two.
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

// Goes through all vectors even after a failure, so one run shows whether a single piece or a
// whole family of them broke.
TEST_F(DesyncTable, EveryVectorIsRefusedOrReachesTheOriginAsMeant) {
  const auto vectors = generate();
  // Rows are selected by name, so a renamed one can empty part of the table unnoticed. This lower
  // limit catches a large loss, not a small one.
  ASSERT_GE(vectors.size(), 1000u);
  std::vector<std::string> failures;
  std::size_t forwardedCount = 0;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    bool forwarded = false;
    // The index serves as the vector's number in every path, which keeps the requests of different
    // vectors apart.
    const std::string problem = run(vectors[i], i, forwarded);
    forwardedCount += forwarded;
    if (!problem.empty()) {
      // The stream is built again for the message; the same vector and index give the same bytes
      // that were sent.
      failures.push_back("#" + std::to_string(i) + " " + vectors[i].name + ": " +
                         printable(problem) + "\n    sent: " + printable(stream(vectors[i], i)));
    }
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  // A vector whose check failed before the origin's record was examined is counted as refused
  // here, so the numbers are exact only when all vectors pass.
  std::cout << vectors.size() << " vectors, " << forwardedCount << " forwarded, "
            << vectors.size() - forwardedCount << " refused, " << took.count() << " ms\n";
  std::string report;
  // Lists at most 30 failures, while the message in front of them gives the full count.
  for (std::size_t k = 0; k < failures.size() && k < 30; ++k) report += failures[k] + "\n";
  EXPECT_TRUE(failures.empty()) << failures.size() << " vectors failed:\n" << report;
}

}  // namespace
