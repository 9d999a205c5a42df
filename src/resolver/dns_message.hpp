#pragma once

// One DNS message in its RFC 1035 wire form, with the EDNS0 OPT pseudo-record. Encoding and
// decoding are pure functions of their input: no I/O, no shared state, and the decoder accepts
// any bytes at all (it is fuzzed) without reading past them or looping.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace resolver {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeCNAME = 5;
inline constexpr std::uint16_t kTypeOPT = 41;
inline constexpr std::uint16_t kClassINET = 1;

/// The payload size that our OPT record advertises, carried in its class field.
inline constexpr std::uint16_t kEdnsPayload = 4096;

/// A name that cannot be written as labels (an empty label, a label over 63 bytes, a dangling
/// escape, no final dot).
inline constexpr std::string_view kBadRdata = "dns: bad rdata";
/// An encoded message that the two-byte TCP length cannot announce.
inline constexpr std::string_view kMessageTooLarge = "dns: message too large";

// Decoder errors; a reply that fails to decode counts as no reply, so these stay internal.
inline constexpr std::string_view kShortBuffer = "dns: short buffer";
inline constexpr std::string_view kBadRdlength = "dns: bad rdlength";
inline constexpr std::string_view kBadLabel = "dns: bad label type";
inline constexpr std::string_view kBadPointer = "dns: bad compression pointer";
inline constexpr std::string_view kLongName = "dns: domain name exceeds 255 octets";
inline constexpr std::string_view kTooManyPointers = "dns: too many compression pointers";

/// One entry of the question section.
struct QuestionEntry {
  std::string Name;  // presentation form, fully qualified ("." is the root)
  std::uint16_t Qtype = 0;
  std::uint16_t Qclass = 0;
  bool operator==(const QuestionEntry&) const = default;
};

/// One option inside an OPT record's data.
struct EdnsOption {
  std::uint16_t Code = 0;
  std::string Data;
  bool operator==(const EdnsOption&) const = default;
};

/// One resource record. Which data field is used follows `Rrtype`: `A` for type A, `Option` for
/// OPT, and `Data` (the bytes as they came) for every other type.
struct ResourceRecord {
  std::string Name;
  std::uint16_t Rrtype = 0;
  std::uint16_t Class = 0;
  std::uint32_t Ttl = 0;
  std::uint16_t Rdlength = 0;  // recomputed whenever the record is written
  std::array<std::uint8_t, 4> A{};
  std::vector<EdnsOption> Option;
  std::string Data;
  bool operator==(const ResourceRecord&) const = default;
};

/// A DNS message, query or reply.
struct DnsMessage {
  std::uint16_t Id = 0;
  bool Response = false;
  int Opcode = 0;  // 4 bits on the wire
  bool Authoritative = false;
  bool Truncated = false;
  bool RecursionDesired = false;
  bool RecursionAvailable = false;
  bool Zero = false;
  bool AuthenticatedData = false;
  bool CheckingDisabled = false;
  int Rcode = 0;          // 4 bits on the wire
  bool Compress = false;  // write repeated name suffixes as pointers
  std::vector<QuestionEntry> Question;
  std::vector<ResourceRecord> Answer;
  std::vector<ResourceRecord> Ns;
  std::vector<ResourceRecord> Extra;
  bool operator==(const DnsMessage&) const = default;
};

/// The OPT record that queries carry once they have been answered truncated: root owner,
/// payload 4096, extended code, version and flags 0, no options (11 bytes on the wire).
ResourceRecord makeOpt();

/// Appends `msg` in wire form to `out`. Fails with kBadRdata when a name cannot be written (then
/// `out` may hold a partial message). The size is not limited here.
util::Status appendMessage(std::string& out, const DnsMessage& msg);

/// `msg` in wire form, or kBadRdata.
util::Result<std::string> encodeMessage(const DnsMessage& msg);

/// Parses one message. A truncated message keeps only its header and question; bytes after the
/// last counted record are ignored. Fails when the bytes run out, a record's data does not end
/// where its length says, a name is malformed, longer than 255 octets, points outside what
/// was already read or follows more compression pointers than a name can have labels (127).
util::Result<DnsMessage> decodeMessage(std::string_view wire);

/// Writes a name in presentation form as labels without compression ("a.b." -> 01 61 01 62 00);
/// escapes \DDD, \t, \r, \n and \X are understood. Fails with kBadRdata.
util::Status appendName(std::string& out, std::string_view name);

}  // namespace resolver
