#pragma once

// Finds message heads in bytes that arrive piece by piece, the way a connection's reader does:
// bytes stay in its buffer, findHeadEnd resumes where it stopped, and a found head is taken off
// the front before the search for the next one starts.

#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "http/head.hpp"

namespace fuzzsupport {

/// The heads found, in order, when `pieces` arrive one after another. Bytes after the last head
/// are not a head.
inline std::vector<std::string> findHeads(const std::vector<std::string_view>& pieces) {
  std::vector<std::string> heads;
  std::string buf;
  std::size_t front = 0;  // where the unread bytes begin
  std::size_t scanned = 0;
  for (std::string_view piece : pieces) {
    buf.append(piece);
    for (;;) {
      const std::string_view unread = std::string_view(buf).substr(front);
      const std::size_t end = http::findHeadEnd(unread, scanned);
      FUZZ_REQUIRE(scanned <= unread.size(), "scanned past the buffer");
      if (end == 0) break;
      FUZZ_REQUIRE(end <= unread.size() && unread[end - 1] == '\n',
                   "a head must end with a line feed");
      heads.emplace_back(unread.substr(0, end));
      front += end;
      scanned = 0;
    }
  }
  return heads;
}

/// The heads in `input`, found three ways (all at once, one byte at a time, random pieces); all
/// three must agree.
inline std::vector<std::string> headsInEverySplit(std::string_view input) {
  auto whole = findHeads({input});
  FUZZ_REQUIRE(findHeads(bytePieces(input)) == whole, "heads differ when fed byte by byte");
  FUZZ_REQUIRE(findHeads(randomPieces(input, 97)) == whole, "heads differ when fed in pieces");
  return whole;
}

}  // namespace fuzzsupport
