// DNS names both ways. As presentation text: a name that can be written must read back, from a
// message, as a text that writes the very same labels (or be refused for its length, when longer
// than 255 octets). As wire bytes: a name that reads must write back as its labels without
// compression, and read again to the same text.

#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "resolver/dns_message.hpp"

namespace {

constexpr std::size_t kMaxNameOctets = 255;

// A query holding one question whose name is given in wire form.
std::string questionWith(std::string_view wireName) {
  std::string m("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  m.append(wireName);
  m.append("\x00\x01\x00\x01", 4);
  return m;
}

// Checks the wire form that appendName wrote: labels of 1 to 63 bytes and a final zero byte.
void requireLabels(std::string_view wire) {
  std::size_t p = 0;
  while (p < wire.size() && wire[p] != 0) {
    const auto len = static_cast<std::uint8_t>(wire[p]);
    FUZZ_REQUIRE(len <= 63, "label longer than 63 bytes");
    p += 1 + len;
  }
  FUZZ_REQUIRE(p + 1 == wire.size(), "labels do not end with the final zero byte");
}

void textFirst(std::string_view text) {
  std::string wire;
  if (!resolver::appendName(wire, text).ok()) return;
  requireLabels(wire);
  auto m = resolver::decodeMessage(questionWith(wire));
  if (wire.size() > kMaxNameOctets) {
    FUZZ_REQUIRE(!m.ok() && m.error().message == resolver::kLongName, "long name not refused");
    return;
  }
  FUZZ_REQUIRE(m.ok(), "written name does not read: " + m.error().message);
  FUZZ_REQUIRE(m->Question.size() == 1, "question lost");
  std::string again;
  FUZZ_REQUIRE(resolver::appendName(again, m->Question[0].Name).ok(), "read text not writable");
  FUZZ_REQUIRE(again == wire,
               "read text writes other labels: " + fuzzsupport::printable(m->Question[0].Name));
}

void wireFirst(std::string_view wire) {
  auto m = resolver::decodeMessage(questionWith(wire));
  if (!m.ok()) return;
  FUZZ_REQUIRE(m->Question.size() == 1, "question lost");
  const std::string& text = m->Question[0].Name;
  std::string written;
  FUZZ_REQUIRE(resolver::appendName(written, text).ok(),
               "read text not writable: " + fuzzsupport::printable(text));
  requireLabels(written);
  FUZZ_REQUIRE(written.size() <= kMaxNameOctets, "a name over 255 octets was read");
  // A name of plain labels (no pointer into the header before it) is written back as it came.
  std::size_t p = 0;
  while (p < wire.size() && wire[p] != 0 && (static_cast<std::uint8_t>(wire[p]) & 0xC0) == 0) {
    p += 1 + static_cast<std::uint8_t>(wire[p]);
  }
  if (p < wire.size() && wire[p] == 0) {
    FUZZ_REQUIRE(wire.substr(0, p + 1) == written, "labels changed on the way");
  }
  auto back = resolver::decodeMessage(questionWith(written));
  FUZZ_REQUIRE(back.ok() && back->Question[0].Name == text, "second reading differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzzsupport::bytes(data, size);
  textFirst(input);
  wireFirst(input);
  return 0;
}
