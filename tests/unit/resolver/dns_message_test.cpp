/*
 * Checks the DNS message codec against wire bytes written by hand, then against itself. Names,
 * queries and replies are compared byte by byte or field by field, and malformed input must fail
 * with an exact error text. Further tests build messages that sit right at the limits on name
 * length, compression pointers and record data. The last ones send a sample message through
 * encoder and decoder, whole, cut short and randomly damaged, and require that whatever decodes
 * survives a second trip. Small builders put replies together at known offsets, which the
 * compression pointers in the tests rely on.
 */
#include "resolver/dns_message.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "resolver/query.hpp"
#include "support/test_data.hpp"

namespace {

using resolver::DnsMessage;
using resolver::ResourceRecord;
using testsupport::hexBytes;

// Bytes written out by hand: "\x03" "abc" and so on, kept apart from the codec under test.
std::string bytes(std::initializer_list<int> list) {
  // The list holds ints so that values above 127, such as 0xc0, can be written in braces; each
  // becomes one byte here.
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

TEST(DnsName, WritesLabelsAndRefusesWhatCannotBeWritten) {
  struct Case {
    const char* name;
    std::string text;
    std::string wire;  // empty: refused with "dns: bad rdata"
  };
  const std::string label63(63, 'x');
  // Escapes are resolved before a label is measured. "\\300" gives 300 - 256 = 44, and "\\120" is
  // the single byte 'x', so with 62 more it makes a label of 63 and not 66.
  const Case cases[] = {
      {"two labels", "ab.c.", bytes({2, 'a', 'b', 1, 'c', 0})},
      {"root", ".", bytes({0})},
      {"escaped dot stays in its label", "a\\.b.c.", bytes({3, 'a', '.', 'b', 1, 'c', 0})},
      {"decimal escape", "\\065b.", bytes({2, 'A', 'b', 0})},
      {"decimal escape taken modulo 256", "\\256\\300.", bytes({2, 0, 44, 0})},
      {"fewer than three digits are plain characters", "\\1a.", bytes({2, '1', 'a', 0})},
      {"tab, carriage return, line feed", "\\t\\r\\n.", bytes({3, 9, 13, 10, 0})},
      {"other escaped characters stand for themselves", "\\\\\\x.", bytes({2, '\\', 'x', 0})},
      {"63-byte label", label63 + ".", std::string(1, 63) + label63 + bytes({0})},
      {"escapes count once towards the label length", "\\120" + std::string(62, 'x') + ".",
       std::string(1, 63) + label63 + bytes({0})},
      {"64-byte label", label63 + "x.", ""},
      {"two dots in a row", "a..b.", ""},
      {"leading dot", ".a.", ""},
      {"two dots alone", "..", ""},
      {"no final dot", "a.b", ""},
      {"final dot escaped", "a\\.", ""},
      {"dangling backslash", "a.\\", ""},
      {"empty text", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Text already in the buffer shows that appendName adds to the end and leaves what was there.
    std::string out = "pre";
    auto st = resolver::appendName(out, c.text);
    // An empty string can stand for a refusal because even the root name takes one byte on the
    // wire.
    if (c.wire.empty()) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message, "dns: bad rdata");
    } else {
      ASSERT_TRUE(st.ok()) << st.error().message;
      EXPECT_EQ(hexBytes(out), hexBytes("pre" + c.wire));
    }
  }
}

TEST(DnsQuery, WireFormWithAndWithoutOpt) {
  auto q = resolver::buildQuery("example.test.", resolver::kTypeA, 0x1234);
  EXPECT_EQ(q.Id, 0x1234);
  EXPECT_TRUE(q.RecursionDesired);
  EXPECT_FALSE(q.Compress);
  // The 12 header bytes carry the id, the flags 0x0100 (recursion desired only) and a question
  // count of 1. The name follows as length-prefixed labels, then type 1 and class 1.
  const std::string plain =
      bytes({0x12, 0x34, 0x01, 0x00, 0,   1, 0,   0,   0,   0,   0, 0, 7, 'e', 'x',
             'a',  'm',  'p',  'l',  'e', 4, 't', 'e', 's', 't', 0, 0, 1, 0,   1});
  auto wire = resolver::encodeMessage(q);
  ASSERT_TRUE(wire.ok());
  EXPECT_EQ(hexBytes(*wire), hexBytes(plain));
  // "example.test" has 12 bytes: the query is 12 + 18.
  EXPECT_EQ(wire->size(), 30u);

  q.Extra.push_back(resolver::makeOpt());
  std::string withOpt = plain;
  // Byte 11 is the low byte of the additional-record count. The OPT record itself adds 11 bytes:
  // root name 1, type 2, class 2, TTL 4 and data length 2.
  withOpt[11] = 1;
  withOpt += bytes({0, 0, 0x29, 0x10, 0, 0, 0, 0, 0, 0, 0});
  wire = resolver::encodeMessage(q);
  ASSERT_TRUE(wire.ok());
  EXPECT_EQ(hexBytes(*wire), hexBytes(withOpt));

  q.Extra.push_back(resolver::makeOpt());
  wire = resolver::encodeMessage(q);
  ASSERT_TRUE(wire.ok());
  // 30 + 2 * 11: the encoder writes each OPT record it is given and does not merge or refuse a
  // second one.
  EXPECT_EQ(wire->size(), 52u);
  EXPECT_EQ((*wire)[11], 2);

  // buildQuery returns a message even for a name with an empty label; the fault comes out when the
  // message is encoded.
  auto bad = resolver::encodeMessage(resolver::buildQuery("a..", resolver::kTypeA, 1));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "dns: bad rdata");
}

TEST(DnsQuery, IdentifiersComeFromASharedGeneratorSafelyFromManyThreads) {
  // Two threads draw at once; a generator without its lock shows up under the thread sanitizer,
  // and one that ignores its state gives few distinct values.
  constexpr int kDraws = 20000;
  // Each thread fills a list of its own, so the generator is the only thing they share.
  std::vector<std::uint16_t> a(kDraws), b(kDraws);
  std::thread other([&] {
    for (auto& id : b) id = resolver::nextQueryId();
  });
  for (auto& id : a) id = resolver::nextQueryId();
  other.join();
  // One flag for each value a 16-bit identifier can have.
  std::vector<bool> seen(65536);
  int distinct = 0;
  for (const auto* list : {&a, &b}) {
    for (auto id : *list) {
      if (!seen[id]) ++distinct;
      seen[id] = true;
    }
  }
  // Two threads that drew the same sequence would give at most 20000 distinct values and fail.
  // 40000 even draws from 65536 values give about 29900, so chance repeats leave a wide margin.
  EXPECT_GT(distinct, 20000);
}

// A reply to "ab." with the given flags, counts and record bytes after the question.
std::string reply(int flagsHi, int flagsLo, int an, int ns, int ar, const std::string& records) {
  // The question takes bytes 12 to 19, so the records start at offset 20. Only the low byte of
  // each record count is set, which limits the counts to 255.
  return bytes({0xab, 0xcd, flagsHi, flagsLo, 0,   1, 0, an, 0, ns,
                0,    ar,   2,       'a',     'b', 0, 0, 1,  0, 1}) +
         records;
}
// An A record for the question's name, by compression pointer to offset 12.
std::string aRecord(int a, int b, int c, int d) {
  // The two top bits of 0xc0 mark a pointer and the rest is the offset. The TTL bytes 0x0e10 make
  // 3600.
  return bytes({0xc0, 12, 0, 1, 0, 1, 0, 0, 0x0e, 0x10, 0, 4, a, b, c, d});
}

TEST(DnsDecode, ReadsRepliesAndRefusesMalformedOnes) {
  struct Case {
    const char* name;
    std::string wire;
    const char* error;  // nullptr: decodes
    // Called only for rows that must decode, so such a row needs a function here; rows with an
    // error pass nullptr.
    std::function<void(const DnsMessage&)> check;
  };
  const Case cases[] = {
      {"header flags and one A record", reply(0x85, 0xb3, 1, 0, 0, aRecord(10, 0, 0, 7)), nullptr,
       [](const DnsMessage& m) {
         // The flag bytes are 0x85, binary 1000 0101 (response, opcode 0, authoritative, not
         // truncated, recursion desired), and 0xb3, binary 1011 0011 (recursion available, zero
         // bit clear, authenticated data, checking disabled, rcode 3).
         EXPECT_EQ(m.Id, 0xabcd);
         EXPECT_TRUE(m.Response);
         EXPECT_TRUE(m.Authoritative);
         EXPECT_FALSE(m.Truncated);
         EXPECT_TRUE(m.RecursionDesired);
         EXPECT_TRUE(m.RecursionAvailable);
         EXPECT_FALSE(m.Zero);
         EXPECT_TRUE(m.AuthenticatedData);
         EXPECT_TRUE(m.CheckingDisabled);
         EXPECT_EQ(m.Rcode, 3);
         EXPECT_EQ(m.Opcode, 0);
         ASSERT_EQ(m.Question.size(), 1u);
         EXPECT_EQ(m.Question[0].Name, "ab.");
         ASSERT_EQ(m.Answer.size(), 1u);
         EXPECT_EQ(m.Answer[0].Name, "ab.");
         EXPECT_EQ(m.Answer[0].Ttl, 3600u);
         EXPECT_EQ(m.Answer[0].Rdlength, 4);
         EXPECT_EQ(m.Answer[0].A, (std::array<std::uint8_t, 4>{10, 0, 0, 7}));
       }},
      {"opcode and zero bit", bytes({0, 1, 0x78, 0x40, 0, 0, 0, 0, 0, 0, 0, 0}), nullptr,
       [](const DnsMessage& m) {
         // 0x78 is binary 0111 1000: the response bit is clear and the four opcode bits are set.
         // 0x40 in the second byte is the zero bit alone.
         EXPECT_EQ(m.Opcode, 15);
         EXPECT_TRUE(m.Zero);
         EXPECT_TRUE(m.Question.empty());
       }},
      {"CNAME then A; unknown types keep their data as bytes",
       reply(0x81, 0x80, 2, 0, 0,
             bytes({0xc0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 4, 2, 'c', 'd', 0}) + aRecord(1, 2, 3, 4)),
       nullptr,
       [](const DnsMessage& m) {
         ASSERT_EQ(m.Answer.size(), 2u);
         EXPECT_EQ(m.Answer[0].Rrtype, resolver::kTypeCNAME);
         // The CNAME target stays in wire form, length byte and final zero included; the decoder
         // does not turn it into text.
         EXPECT_EQ(m.Answer[0].Data, bytes({2, 'c', 'd', 0}));
         EXPECT_EQ(m.Answer[1].A, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
       }},
      {"unknown type with empty data; bytes after the last record ignored",
       reply(0x81, 0x80, 1, 0, 0, bytes({0, 0, 99, 0, 1, 0, 0, 0, 0, 0, 0}) + "trailing"), nullptr,
       [](const DnsMessage& m) {
         ASSERT_EQ(m.Answer.size(), 1u);
         EXPECT_EQ(m.Answer[0].Name, ".");
         EXPECT_EQ(m.Answer[0].Rrtype, 99);
         EXPECT_EQ(m.Answer[0].Data, "");
       }},
      {"authority and additional sections, OPT options",
       reply(0x81, 0x80, 0, 1, 1,
             bytes({0, 0, 6, 0, 1, 0, 0, 0, 0, 0, 2, 0xbe, 0xef}) +
                 bytes({0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 6, 0, 10, 0, 2, 'h', 'i'})),
       nullptr,
       [](const DnsMessage& m) {
         ASSERT_EQ(m.Ns.size(), 1u);
         EXPECT_EQ(m.Ns[0].Data, bytes({0xbe, 0xef}));
         ASSERT_EQ(m.Extra.size(), 1u);
         // In an OPT record the class field carries the UDP payload size: 0x1000 is 4096. The 6
         // data bytes are a code (2), a length (2) and "hi".
         EXPECT_EQ(m.Extra[0].Class, 4096);
         ASSERT_EQ(m.Extra[0].Option.size(), 1u);
         EXPECT_EQ(m.Extra[0].Option[0].Code, 10);
         EXPECT_EQ(m.Extra[0].Option[0].Data, "hi");
       }},
      {"label bytes that need escapes",
       bytes({0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 4, 'a', '.', ' ', '\\', 0, 0, 1, 0, 1}), nullptr,
       [](const DnsMessage& m) { EXPECT_EQ(m.Question[0].Name, "a\\.\\032\\\\."); }},
      {"pointer to a name that itself ends in a pointer",
       bytes({0, 1, 0x81, 0x80, 0, 3, 0, 0, 0, 0, 0, 0,  // header
              2, 'a', 'b', 0, 0, 1, 0, 1,                 // "ab." at 12
              1, 'x', 0xc0, 12, 0, 1, 0, 1,               // "x.ab." at 20
              0xc0, 20, 0, 1, 0, 1}),                     // "x.ab." again
       nullptr,
       [](const DnsMessage& m) {
         // The third name at offset 28 jumps to 20, reads "x" and jumps on to 12, so one name may
         // follow several pointers.
         ASSERT_EQ(m.Question.size(), 3u);
         EXPECT_EQ(m.Question[0].Name, "ab.");
         EXPECT_EQ(m.Question[1].Name, "x.ab.");
         EXPECT_EQ(m.Question[2].Name, "x.ab.");
       }},
      {"truncated: record sections not read",
       reply(0x83, 0x80, 5, 5, 5, "garbage that is no record"), nullptr,
       [](const DnsMessage& m) {
         // The counts promise five records in each section, but with the truncated bit set the
         // decoder stops after the question, so the garbage causes no error.
         EXPECT_TRUE(m.Truncated);
         EXPECT_EQ(m.Question.size(), 1u);
         EXPECT_TRUE(m.Answer.empty() && m.Ns.empty() && m.Extra.empty());
       }},
      {"truncated with a cut question", bytes({0, 1, 0x83, 0, 0, 1, 0, 0, 0, 0, 0, 0, 2, 'a'}),
       "dns: short buffer", nullptr},
      {"short header", bytes({0, 1, 0x81, 0, 0, 0, 0, 0, 0, 0, 0}), "dns: short buffer", nullptr},
      {"empty", "", "dns: short buffer", nullptr},
      {"question without type and class",
       bytes({0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 0, 0, 1}), "dns: short buffer", nullptr},
      {"more records counted than present", reply(0x81, 0x80, 2, 0, 0, aRecord(1, 1, 1, 1)),
       "dns: short buffer", nullptr},
      {"record data past the end",
       reply(0x81, 0x80, 1, 0, 0, bytes({0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 1, 2, 3})),
       "dns: short buffer", nullptr},
      {"A record with 5 bytes of data",
       reply(0x81, 0x80, 1, 0, 0, bytes({0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 0, 0, 5, 1, 2, 3, 4, 5})),
       "dns: bad rdlength", nullptr},
      {"A record without data",
       reply(0x81, 0x80, 1, 0, 0, bytes({0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0})),
       "dns: bad rdlength", nullptr},
      {"OPT option longer than the record data",
       reply(0x81, 0x80, 0, 0, 1, bytes({0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 5, 0, 10, 0, 2, 'h'})),
       "dns: bad rdlength", nullptr},
      {"OPT data shorter than an option header",
       reply(0x81, 0x80, 0, 0, 1, bytes({0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 2, 0, 10})),
       "dns: bad rdlength", nullptr},
      {"pointer to itself", bytes({0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xc0, 12, 0, 1, 0, 1}),
       "dns: bad compression pointer", nullptr},
      {"pointer forward",
       bytes({0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xc0, 14, 0, 0, 1, 0, 1}),
       "dns: bad compression pointer", nullptr},
      {"pointer back to the start of its own name",
       // Behind the pointer, but reading on from there reaches the same pointer again.
       bytes({0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 0xc0, 12, 0, 1, 0, 1}),
       "dns: bad compression pointer", nullptr},
      {"pointer cut after its first byte", bytes({0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xc0}),
       "dns: short buffer", nullptr},
      {"reserved label type 01", bytes({0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x41, 0, 0, 1, 0, 1}),
       "dns: bad label type", nullptr},
      {"reserved label type 10", bytes({0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x81, 0, 0, 1, 0, 1}),
       "dns: bad label type", nullptr},
      {"label past the end", bytes({0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 5, 'a', 'b'}),
       "dns: short buffer", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = resolver::decodeMessage(c.wire);
    if (c.error) {
      ASSERT_FALSE(m.ok());
      // The text is compared exactly, so a message refused for a different reason than the row
      // intends also fails the test.
      EXPECT_EQ(m.error().message, c.error);
    } else {
      ASSERT_TRUE(m.ok()) << m.error().message;
      c.check(*m);
    }
  }
}

TEST(DnsDecode, NamesLongerThan255OctetsAreRefused) {
  // Four labels of 62 bytes and one of 2 make 256 octets with the final zero; one byte less fits.
  auto message = [](int lastLabel) {
    std::string m = bytes({0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0});
    for (int i = 0; i < 4; ++i) m += std::string(1, 62) + std::string(62, 'x');
    // A 62-byte label takes 63 octets with its length byte, so four take 252. A last label of 1
    // brings the name to 252 + 2 + 1 = 255, and one of 2 to 256.
    m += std::string(1, static_cast<char>(lastLabel)) + std::string(lastLabel, 'y');
    return m + bytes({0, 0, 1, 0, 1});
  };
  EXPECT_TRUE(resolver::decodeMessage(message(1)).ok());
  auto m = resolver::decodeMessage(message(2));
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message, "dns: domain name exceeds 255 octets");

  // The same limit holds for a name built from pointers: each question adds a 62-byte label in
  // front of the one before it, and the fourth such name passes 255 octets.
  std::string chain = bytes({0, 1, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0});
  std::size_t previous = chain.size();
  chain += std::string(1, 62) + std::string(62, 'z') + bytes({0, 0, 1, 0, 1});
  // The names grow by 63 octets each: 64, 127, 190, 253 and then 316, which is the first past 255.
  for (int i = 0; i < 4; ++i) {
    const std::size_t start = chain.size();
    // The offset is written as a single low byte, so the name pointed to must start below 256. The
    // starts used are 12, 80, 149 and 218; longer labels or more rounds would break this.
    chain += std::string(1, 62) + std::string(62, 'z') +
             bytes({0xc0, static_cast<int>(previous), 0, 1, 0, 1});
    previous = start;
  }
  m = resolver::decodeMessage(chain);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message, "dns: domain name exceeds 255 octets");
  // Lowers the question count in the header; the bytes of the fifth question stay behind as
  // ignored trailing data.
  chain[5] = 4;  // without the last question, every name fits
  m = resolver::decodeMessage(chain);
  ASSERT_TRUE(m.ok()) << m.error().message;
  // In text each label is 62 characters and a dot, so the final zero octet has no counterpart
  // here.
  EXPECT_EQ(m->Question[3].Name.size(), 4u * 63);
}

// A reply whose answers are named through a chain of compression pointers. The first answer's
// data holds a base name ("." or, with `labels`, "a.") and `links` stretches behind it, each an
// optional label "a" and a pointer to the stretch before; each of the `answers` answers after it
// is named by a pointer to the last stretch, so its name takes links + 1 jumps.
std::string pointerChainReply(int links, bool labels, int answers) {
  // One more than the answers asked for, for the record that holds the chain. It is split over two
  // bytes because 4001 does not fit in one.
  const int count = answers + 1;
  std::string m = bytes({0, 1, 0x81, 0x80, 0, 0, count >> 8, count & 0xff, 0, 0, 0, 0});
  const int stretch = labels ? 4 : 2;
  const int rdlength = (labels ? 3 : 1) + stretch * links;
  // Type 99 is unknown to the decoder, so the stretches inside this record's data are kept as
  // plain bytes and are followed only when a later name points to them.
  m += bytes({0, 0, 99, 0, 1, 0, 0, 0, 0, rdlength >> 8, rdlength & 0xff});
  auto pointerTo = [](std::size_t at) {
    // A pointer has 14 bits for the offset, so `at` must stay below 16384. The longest chain here,
    // 8000 links without labels, puts its last stretch at 24 + 2 * 7999 = 16022.
    return bytes({0xc0 | static_cast<int>(at >> 8), static_cast<int>(at & 0xff)});
  };
  std::size_t previous = m.size();
  m += labels ? bytes({1, 'a', 0}) : bytes({0});
  for (int i = 0; i < links; ++i) {
    const std::size_t at = m.size();
    if (labels) m += bytes({1, 'a'});
    m += pointerTo(previous);
    previous = at;
  }
  // Each of these answers takes 12 bytes: a 2-byte pointer and 10 bytes of fixed fields with no
  // data.
  for (int i = 0; i < answers; ++i)
    m += pointerTo(previous) + bytes({0, 99, 0, 1, 0, 0, 0, 0, 0, 0});
  return m;
}

TEST(DnsDecode, CompressionPointersPerNameAreBounded) {
  struct Case {
    const char* name;
    int links;
    bool labels;
    int answers;
    const char* error;  // nullptr: decodes
  };
  // 127 labels of one letter take 127 * 2 + 1 = 255 octets, the longest name allowed.
  std::string longest;
  for (int i = 0; i < 127; ++i) longest += "a.";
  // A name takes links + 1 jumps, so 126 links give 127 pointers, the most accepted, and 127 links
  // give 128. The second row reaches the limits on pointers and on name length together, so the
  // pointer bound cannot refuse a legal name of this kind.
  const Case cases[] = {
      {"one pointer", 0, false, 1, nullptr},
      {"the most labels a name can have, each behind a pointer of its own", 126, true, 1, nullptr},
      {"127 pointers in a row", 126, false, 1, nullptr},
      {"128 pointers in a row", 127, false, 1, "dns: too many compression pointers"},
      // About 64 KiB: 4,000 names that would each take 8,001 jumps.
      {"every name of a large reply at the end of a long chain", 8000, false, 4000,
       "dns: too many compression pointers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wire = pointerChainReply(c.links, c.labels, c.answers);
    // Keeps the built message within what a 16-bit length can describe. The large case has 12 + 11
    // + 16001 + 48000 = 64024 bytes.
    ASSERT_LE(wire.size(), 65535u);
    auto m = resolver::decodeMessage(wire);
    if (c.error) {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.error().message, c.error);
    } else {
      ASSERT_TRUE(m.ok()) << m.error().message;
      // The extra answer is the first one, which carries the chain in its data.
      ASSERT_EQ(m->Answer.size(), static_cast<std::size_t>(c.answers) + 1);
      EXPECT_EQ(m->Answer.back().Name, c.labels ? longest : ".");
    }
  }
}

// Fills all four sections with known types, types kept as bytes, and OPT options. The round-trip
// sizes and the random mutations below depend on its exact contents.
DnsMessage sampleMessage() {
  DnsMessage m;
  m.Id = 0xbeef;
  m.Response = true;
  m.Opcode = 2;
  m.Authoritative = true;
  m.RecursionDesired = true;
  m.RecursionAvailable = true;
  m.Rcode = 5;
  m.Question.push_back({"www.example.test.", resolver::kTypeA, resolver::kClassINET});
  ResourceRecord cname;
  cname.Name = "www.example.test.";
  cname.Rrtype = resolver::kTypeCNAME;
  cname.Class = 1;
  // Close to the top of 32 bits, so a TTL that passes through a signed or narrower type would come
  // back changed.
  cname.Ttl = 0xfffffffe;
  // These 6 bytes, the pointer included, must come back exactly as given, with and without
  // compression.
  cname.Data = bytes({3, 'w', 'e', 'b', 0xc0, 12});
  ResourceRecord a;
  a.Name = "web.example.test.";
  a.Rrtype = resolver::kTypeA;
  a.Class = 1;
  a.A = {192, 0, 2, 1};
  m.Answer = {cname, a};
  ResourceRecord ns;
  ns.Name = "example.test.";
  ns.Rrtype = 2;
  ns.Class = 1;
  ns.Data = bytes({2, 'n', 's', 0});
  m.Ns = {ns};
  ResourceRecord opt = resolver::makeOpt();
  // One option with 7 bytes and one with none, so the record data is (4 + 7) + (4 + 0) = 15 bytes.
  opt.Option = {{8, bytes({0, 1, 24, 0, 10, 0, 0})}, {10, ""}};
  m.Extra = {opt};
  return m;
}

// Rdlength is filled in by the decoder only; compare everything else.
void clearLengths(DnsMessage& m) {
  for (auto* list : {&m.Answer, &m.Ns, &m.Extra}) {
    for (auto& rr : *list) rr.Rdlength = 0;
  }
}

// The plain size is 12 for the header, 22 for the question, then 34 + 32 + 28 + 26 for the CNAME,
// A, type 2 and OPT records: 154. Pointers shorten the CNAME's owner name from 18 bytes to 2,
// "web.example.test." from 18 to 6 and "example.test." from 14 to 2. That saves 40 and leaves 114.
TEST(DnsMessageCodec, RoundTripsWithAndWithoutCompression) {
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compressed" : "plain");
    DnsMessage m = sampleMessage();
    m.Compress = compress;
    auto wire = resolver::encodeMessage(m);
    ASSERT_TRUE(wire.ok()) << wire.error().message;
    auto back = resolver::decodeMessage(*wire);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(back->Answer[0].Rdlength, 6);
    EXPECT_EQ(back->Extra[0].Rdlength, 4 + 7 + 4);
    clearLengths(*back);
    // The wire form does not say whether the sender wanted compression, so the flag is copied over
    // before whole messages are compared.
    back->Compress = compress;
    EXPECT_EQ(*back, m);
    // Compressed: "www.example.test." written once, the later owners point into it.
    EXPECT_EQ(wire->size(), compress ? 114u : 154u) << hexBytes(*wire);
  }
}

TEST(DnsMessageCodec, RefusesRecordDataThatALengthCannotHold) {
  DnsMessage m = sampleMessage();
  // One byte more than 65535, the most that the 16-bit data length can state.
  m.Ns[0].Data.assign(65536, 'x');
  auto wire = resolver::encodeMessage(m);
  ASSERT_FALSE(wire.ok());
  EXPECT_EQ(wire.error().message, "dns: bad rdata");
}

// Every prefix of a valid reply, and random mutations of it, either decode or fail cleanly
// (the sanitizer builds catch any read past the input). What does decode must survive a second
// trip through the encoder unchanged.
TEST(DnsDecode, GrindAndMutationsNeverBreakTheDecoder) {
  DnsMessage sample = sampleMessage();
  sample.Compress = true;
  const std::string wire = resolver::encodeMessage(sample).value();

  // Returns whether the input decoded, so callers can count. It uses EXPECT with plain returns
  // because the ASSERT macros need a function that returns void.
  auto checkStable = [](const std::string& input) {
    auto first = resolver::decodeMessage(input);
    if (!first.ok()) return false;
    auto again = resolver::encodeMessage(*first);
    EXPECT_TRUE(again.ok()) << hexBytes(input);
    if (!again.ok()) return true;
    auto second = resolver::decodeMessage(*again);
    EXPECT_TRUE(second.ok()) << hexBytes(input);
    if (second.ok()) {
      clearLengths(*first);
      clearLengths(*second);
      EXPECT_EQ(*second, *first) << hexBytes(input);
    }
    return true;
  };

  int decodedPrefixes = 0;
  // Runs from the empty string up to and including the whole message, which is the one length
  // expected to decode.
  for (std::size_t n = 0; n <= wire.size(); ++n) {
    decodedPrefixes += checkStable(wire.substr(0, n));
  }
  // Only the whole message and nothing shorter holds every counted record.
  EXPECT_EQ(decodedPrefixes, 1);

  // The seed is fixed and the standard defines this generator's output, so each run tries the same
  // inputs and a failure can be repeated.
  std::mt19937 rng(20261216);
  int decoded = 0;
  constexpr int kRounds = 30000;
  for (int i = 0; i < kRounds; ++i) {
    std::string input;
    // One round in ten uses up to 79 purely random bytes; the others damage the valid message with
    // one to four edits, which gets them deeper into the decoder.
    if (i % 10 == 0) {
      input.resize(rng() % 80);
      for (auto& ch : input) ch = static_cast<char>(rng());
    } else {
      input = wire;
      const int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits; ++e) {
        const std::size_t at = rng() % input.size();
        switch (rng() % 4) {
          case 0:
            input[at] = static_cast<char>(rng());
            break;
          case 1:
            // With 0xc0 the next byte is the whole offset; with 0xc1 the offset is 256 or more,
            // past the end of the 114-byte message.
            input[at] = static_cast<char>(0xc0 | (rng() & 1));  // pointer-looking bytes
            break;
          case 2:
            // A count that runs over the end is cut off by std::string, so only `at` has to be in
            // range.
            input.erase(at, 1 + rng() % 8);
            break;
          default:
            input.insert(at, 1, static_cast<char>(rng()));
        }
        // The next edit takes rng() modulo the size, which would divide by zero on an empty
        // string.
        if (input.empty()) input.assign(1, 'x');
      }
    }
    decoded += checkStable(input);
  }
  // The mutations must reach past the header checks often enough to mean something.
  EXPECT_GT(decoded, kRounds / 20);
}

}  // namespace
