/*
 * Checks which content type sniffContentType reports for a body, judging by its leading bytes. One
 * table pairs sample bodies with the expected type, including near misses that must fall back to
 * plain text or to application/octet-stream. A second test fixes how far into the body the
 * decision may reach.
 */
#include "http/sniff.hpp"

#include <gtest/gtest.h>

#include <string>

namespace http {
namespace {

using namespace std::string_literals;

TEST(SniffContentType, OneRowPerType) {
  struct Row {
    const char* name;
    // A std::string because some bodies hold zero bytes: the s suffix keeps the full literal
    // length, where a plain literal would end at the first zero. The literal before "AVI" is split
    // because A is a hex digit and would otherwise be read as part of the \x40 escape.
    std::string data;
    const char* type;
  };
  // clang-format off
  const Row kRows[] = {
      {"html doctype", "<!DOCTYPE html><p>x", "text/html; charset=utf-8"},
      {"html after white space, any case", " \t\r\n\x0c<hTmL>", "text/html; charset=utf-8"},
      {"html tag then blank", "<a href=x>", "text/html; charset=utf-8"},
      {"html comment", "<!-- x -->", "text/html; charset=utf-8"},
      {"html br", "<BR>", "text/html; charset=utf-8"},
      {"tag without terminator is text", "<b", "text/plain; charset=utf-8"},
      {"tag word longer is text", "<bold>", "text/plain; charset=utf-8"},
      {"xml", "  <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"xml is case-sensitive", "<?XML", "text/plain; charset=utf-8"},
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"utf-16le", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"gif87a", "GIF87a....", "image/gif"},
      {"gif89a", "GIF89a....", "image/gif"},
      {"png", "\x89PNG\r\n\x1A\n\x00\x00"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"bmp", "BM\x01\x02"s, "image/bmp"},
      {"webp", "RIFF\x10\x20\x30\x40WEBPVP8 "s, "image/webp"},
      {"icon", "\x00\x00\x01\x00\x01\x00"s, "image/vnd.microsoft.icon"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"wave", "RIFF\x10\x20\x30\x40WAVEfmt "s, "audio/wave"},
      {"webm", "\x1A\x45\xDF\xA3\x01"s, "video/webm"},
      {"rar", "Rar \x1A\x07\x00\x01"s, "application/x-rar-compressed"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"plain text", "hello, world\n", "text/plain; charset=utf-8"},
      {"text allows ESC and bytes above 0x7f", "a\x1B[0m \xC3\xA9", "text/plain; charset=utf-8"},
      {"empty body", "", "text/plain; charset=utf-8"},
      {"control byte", "abc\x01", "application/octet-stream"},
      {"vertical tab", "abc\x0B", "application/octet-stream"},
      {"zero byte", "abc\x00"s, "application/octet-stream"},
      {"RIFF of another kind", "RIFF\x10\x20\x30\x40" "AVI \x00"s, "application/octet-stream"},
      {"short BOM is not enough", "\xFE\xFF"s, "text/plain; charset=utf-8"},
  };
  // clang-format on
  for (const auto& r : kRows) {
    // Traces the row's name rather than its data, which may be unprintable.
    SCOPED_TRACE(r.name);
    EXPECT_EQ(sniffContentType(r.data), r.type);
  }
}

TEST(SniffContentType, LooksAtTheFirst512BytesOnly) {
  std::string text(512, 'a');
  // The control byte sits at index 512, just past the window, so the body still counts as text. In
  // the next line it sits at index 511, the last one examined, and turns the result into binary.
  EXPECT_EQ(sniffContentType(text + '\x01'), "text/plain; charset=utf-8");
  EXPECT_EQ(sniffContentType(std::string(511, 'a') + '\x01'), "application/octet-stream");
  // White space that fills the window hides a tag behind it.
  EXPECT_EQ(sniffContentType(std::string(512, ' ') + "<html>"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace http
