/*
 * Picks a content type for a body from its leading bytes. The input is cut to kSniffLen, then
 * tested against markup openers, the XML declaration and the byte signatures, and the first hit
 * decides. If none hits, a scan for control bytes chooses between binary and plain text. Markup
 * tests skip leading blanks, while signatures must start at the first byte. There is no shared
 * mutable state, and the returned views point at string literals, so they outlive the call.
 */
#include "http/sniff.hpp"

#include <array>

namespace http {
namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kXml = "text/xml; charset=utf-8";
constexpr std::string_view kTextUtf8 = "text/plain; charset=utf-8";
constexpr std::string_view kOctetStream = "application/octet-stream";

// Blanks that may come before a tag or before text.
bool isWhite(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

std::string_view skipWhite(std::string_view s) {
  while (!s.empty() && isWhite(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  return s;
}

// A tag opener, letters compared without case, then a blank or ">".
bool matchesTag(std::string_view data, std::string_view tag) {
  // One byte more than the tag is needed, for the terminator read below; "<BR" cut off at the end
  // of the data does not match.
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    char d = data[i];
    // Folds case only where the tag has a letter. For "<br>" against "<BR", 'b' (98) becomes 66,
    // which is 'B', and the '>' behind it then ends the tag.
    if (tag[i] >= 'A' && tag[i] <= 'Z' && d >= 'a' && d <= 'z') d = static_cast<char>(d - 32);
    if (d != tag[i]) return false;
  }
  // The terminator keeps "<B" from matching "<BODY" or "<BLAH>"; a tab or line break after the tag
  // does not count as one.
  char end = data[tag.size()];
  return end == ' ' || end == '>';
}

// A pattern under a mask: byte i matches when (data[i] & mask[i]) ==
// pattern[i].
struct Masked {
  // Where the mask is 0 the pattern byte must be 0 too, or the entry could never match. Patterns
  // hold zero bytes, so the view needs its explicit length, which the sv literals give.
  std::string_view pattern;
  // At least as long as the pattern, because matchesMasked indexes both by the pattern's length.
  std::string_view mask;
  std::string_view type;
};

bool matchesMasked(std::string_view data, const Masked& m) {
  // Data shorter than the whole pattern fails, even if the missing bytes are masked out.
  if (data.size() < m.pattern.size()) return false;
  for (std::size_t i = 0; i < m.pattern.size(); ++i) {
    // In a WAVE file, bytes 4 to 7 are masked to 0 and so match whatever their value. The WEBP
    // entry fails at index 9, where 'A' meets 'E', and the later WAVE entry gets its turn.
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(m.mask[i])) !=
        static_cast<unsigned char>(m.pattern[i])) {
      return false;
    }
  }
  return true;
}

using namespace std::string_view_literals;

constexpr std::array<std::string_view, 17> kHtmlTags = {"<!DOCTYPE HTML",
                                                        "<HTML",
                                                        "<HEAD",
                                                        "<SCRIPT",
                                                        "<IFRAME",
                                                        "<H1",
                                                        "<DIV",
                                                        "<FONT",
                                                        "<TABLE",
                                                        "<A",
                                                        "<STYLE",
                                                        "<TITLE",
                                                        "<B",
                                                        "<BODY",
                                                        "<BR",
                                                        "<P",
                                                        "<!--"};

// The signatures after the markup ones, in the order they are tried.
const Masked kSignatures[] = {
    {"%PDF-"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/pdf"},
    {"%!PS-Adobe-"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/postscript"},
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"},
    {"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
    {"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/png"},
    {"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, "image/jpeg"},
    {"BM"sv, "\xFF\xFF"sv, "image/bmp"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"},
    {"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/vnd.microsoft.icon"},
    {"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/wave"},
    {"\x1A\x45\xDF\xA3"sv, "\xFF\xFF\xFF\xFF"sv, "video/webm"},
    {"Rar \x1A\x07\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/x-rar-compressed"},
    {"PK\x03\x04"sv, "\xFF\xFF\xFF\xFF"sv, "application/zip"},
    {"\x1F\x8B\x08"sv, "\xFF\xFF\xFF"sv, "application/x-gzip"},
};

// Bytes that never occur in text.
bool isBinary(unsigned char c) {
  // Tab, line feed, form feed, carriage return and 0x1B are let through, as is everything from
  // 0x20 up, so bytes of non-ASCII text do not count as binary.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string_view sniffContentType(std::string_view firstBytes) {
  std::string_view data = firstBytes.substr(0, kSniffLen);
  std::string_view afterWhite = skipWhite(data);
  for (std::string_view tag : kHtmlTags) {
    if (matchesTag(afterWhite, tag)) return kHtml;
  }
  // Compared with exact case and without a terminator; substr shortens itself when fewer than five
  // bytes are left.
  if (afterWhite.substr(0, 5) == "<?xml") return kXml;
  for (const Masked& m : kSignatures) {
    if (matchesMasked(data, m)) return m.type;
  }
  // Skipping the blanks changes nothing here, since none of them counts as binary. Empty or
  // all-blank data runs no iteration and ends as plain text.
  for (char c : afterWhite) {
    if (isBinary(static_cast<unsigned char>(c))) return kOctetStream;
  }
  return kTextUtf8;
}

}  // namespace http
