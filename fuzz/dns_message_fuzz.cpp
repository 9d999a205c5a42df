// The DNS message codec. Every input is used twice:
// - as a reply off the wire: whatever decodes must encode again, plain and compressed, and decode
//   to the same message;
// - as the choices that build a message (names sharing suffixes, so that compression writes
//   chains of pointers; A, CNAME, OPT and other records): encoding it, with or without
//   compression, and decoding the result gives the message back.

#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "resolver/dns_message.hpp"

namespace {

using resolver::DnsMessage;
using resolver::ResourceRecord;

void clearLengths(DnsMessage& m) {
  for (auto* list : {&m.Answer, &m.Ns, &m.Extra}) {
    for (auto& rr : *list) rr.Rdlength = 0;
  }
}

void decodeFirst(std::string_view input) {
  auto first = resolver::decodeMessage(input);
  if (!first.ok()) return;
  for (bool compress : {false, true}) {
    DnsMessage m = *first;
    m.Compress = compress;
    auto wire = resolver::encodeMessage(m);
    FUZZ_REQUIRE(wire.ok(), "a decoded message does not encode: " + wire.error().message);
    auto second = resolver::decodeMessage(*wire);
    FUZZ_REQUIRE(second.ok(), "an encoded message does not decode: " + second.error().message);
    second->Compress = compress;
    FUZZ_REQUIRE(*second == m, compress ? "compressed round trip differs" : "round trip differs");
  }
}

// One label's bytes in presentation form, the way the decoder writes them.
std::string presentLabel(const std::string& label) {
  std::string out;
  for (char ch : label) {
    const auto b = static_cast<std::uint8_t>(ch);
    if (ch == '.' || ch == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (b < 0x21 || b > 0x7E) {
      out.push_back('\\');
      out.push_back(static_cast<char>('0' + b / 100));
      out.push_back(static_cast<char>('0' + b / 10 % 10));
      out.push_back(static_cast<char>('0' + b % 10));
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

using Labels = std::vector<std::string>;

std::size_t octets(const Labels& labels) {
  std::size_t n = 1;
  for (const auto& l : labels) n += 1 + l.size();
  return n;
}

std::string present(const Labels& labels) {
  if (labels.empty()) return ".";
  std::string out;
  for (const auto& l : labels) out += presentLabel(l) + ".";
  return out;
}

// Builds names: fresh ones, or earlier ones with labels put in front, so that suffixes repeat.
class NameMaker {
 public:
  explicit NameMaker(FuzzedDataProvider& in) : in_(in) {}

  std::string next() {
    Labels labels;
    if (!made_.empty() && in_.ConsumeBool()) {
      labels = made_[in_.ConsumeIntegralInRange<std::size_t>(0, made_.size() - 1)];
    }
    const int extra = in_.ConsumeIntegralInRange(0, 4);
    for (int i = 0; i < extra; ++i) {
      // Mostly short labels, so that long chains of them fit in 255 octets.
      const auto len = in_.ConsumeBool() ? in_.ConsumeIntegralInRange<std::size_t>(1, 3)
                                         : in_.ConsumeIntegralInRange<std::size_t>(1, 63);
      std::string label = in_.ConsumeBytesAsString(len);
      if (label.empty()) label = "x";
      Labels longer = labels;
      longer.insert(longer.begin(), label);
      if (octets(longer) > 255) break;
      labels = std::move(longer);
    }
    made_.push_back(labels);
    return present(labels);
  }

 private:
  FuzzedDataProvider& in_;
  std::vector<Labels> made_;
};

ResourceRecord makeRecord(FuzzedDataProvider& in, NameMaker& names) {
  ResourceRecord rr;
  rr.Name = names.next();
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
      rr.Rrtype = resolver::kTypeA;
      for (auto& b : rr.A) b = in.ConsumeIntegral<std::uint8_t>();
      break;
    case 1: {
      rr.Rrtype = resolver::kTypeOPT;
      const int options = in.ConsumeIntegralInRange(0, 3);
      for (int i = 0; i < options; ++i) {
        resolver::EdnsOption o;
        o.Code = in.ConsumeIntegral<std::uint16_t>();
        o.Data = in.ConsumeRandomLengthString(40);
        rr.Option.push_back(std::move(o));
      }
      break;
    }
    case 2:
      rr.Rrtype = resolver::kTypeCNAME;
      rr.Data = in.ConsumeRandomLengthString(60);
      break;
    default:
      rr.Rrtype = in.ConsumeIntegral<std::uint16_t>();
      if (rr.Rrtype == resolver::kTypeA || rr.Rrtype == resolver::kTypeOPT) rr.Rrtype = 99;
      rr.Data = in.ConsumeRandomLengthString(60);
  }
  rr.Class = in.ConsumeIntegral<std::uint16_t>();
  rr.Ttl = in.ConsumeIntegral<std::uint32_t>();
  return rr;
}

void buildFirst(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  DnsMessage m;
  m.Id = in.ConsumeIntegral<std::uint16_t>();
  m.Response = in.ConsumeBool();
  m.Opcode = in.ConsumeIntegralInRange(0, 15);
  m.Authoritative = in.ConsumeBool();
  m.Truncated = in.ConsumeBool();
  m.RecursionDesired = in.ConsumeBool();
  m.RecursionAvailable = in.ConsumeBool();
  m.Zero = in.ConsumeBool();
  m.AuthenticatedData = in.ConsumeBool();
  m.CheckingDisabled = in.ConsumeBool();
  m.Rcode = in.ConsumeIntegralInRange(0, 15);
  m.Compress = in.ConsumeBool();
  NameMaker names(in);
  const int questions = in.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < questions; ++i) {
    m.Question.push_back(
        {names.next(), in.ConsumeIntegral<std::uint16_t>(), in.ConsumeIntegral<std::uint16_t>()});
  }
  for (auto* list : {&m.Answer, &m.Ns, &m.Extra}) {
    const int count = in.ConsumeIntegralInRange(0, 6);
    for (int i = 0; i < count; ++i) list->push_back(makeRecord(in, names));
  }

  auto wire = resolver::encodeMessage(m);
  FUZZ_REQUIRE(wire.ok(), "a well-formed message does not encode: " + wire.error().message);
  auto back = resolver::decodeMessage(*wire);
  FUZZ_REQUIRE(back.ok(), "an encoded message does not decode: " + back.error().message);
  clearLengths(*back);
  back->Compress = m.Compress;
  if (m.Truncated) {
    // A truncated reply keeps only its header and question.
    m.Answer.clear();
    m.Ns.clear();
    m.Extra.clear();
  }
  FUZZ_REQUIRE(*back == m, "decoded message differs from the one encoded");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  decodeFirst(fuzzsupport::bytes(data, size));
  buildFirst(data, size);
  return 0;
}
