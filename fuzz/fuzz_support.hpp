#pragma once

// Helpers shared by the fuzz targets: a check that stops the run with a readable reason, and
// input splits that are random but fixed for a given input, so that a reported input replays
// the same way.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

/// Stops the run (libFuzzer keeps the input) when `cond` is false; `what` says which property
/// failed.
#define FUZZ_REQUIRE(cond, what)                                     \
  do {                                                               \
    if (!(cond)) fuzzsupport::fail(__FILE__, __LINE__, #cond, what); \
  } while (0)

namespace fuzzsupport {

[[noreturn]] inline void fail(const char* file, int line, const char* cond, std::string_view what) {
  std::fprintf(stderr, "%s:%d: fuzz property failed: %s\n  %.*s\n", file, line, cond,
               static_cast<int>(what.size()), what.data());
  std::abort();
}

/// The fuzz input as text.
inline std::string_view bytes(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

/// A generator seeded from the input itself (FNV-1a), so a replay makes the same choices.
inline std::minstd_rand seededBy(std::string_view input) {
  std::uint32_t h = 2166136261u;
  for (char c : input) h = (h ^ static_cast<std::uint8_t>(c)) * 16777619u;
  return std::minstd_rand(h == 0 ? 1 : h);
}

/// Cuts `input` into pieces of 1 to `maxPiece` bytes (no pieces for an empty input).
inline std::vector<std::string_view> randomPieces(std::string_view input, std::size_t maxPiece) {
  auto rng = seededBy(input);
  std::vector<std::string_view> pieces;
  while (!input.empty()) {
    std::size_t n = 1 + rng() % maxPiece;
    if (n > input.size()) n = input.size();
    pieces.push_back(input.substr(0, n));
    input.remove_prefix(n);
  }
  return pieces;
}

/// Cuts `input` into pieces of one byte each.
inline std::vector<std::string_view> bytePieces(std::string_view input) {
  std::vector<std::string_view> pieces;
  for (std::size_t i = 0; i < input.size(); ++i) pieces.push_back(input.substr(i, 1));
  return pieces;
}

/// `s` with every byte that is not printable ASCII as \xHH, for failure messages.
inline std::string printable(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(ch);
    } else {
      out += "\\x";
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

}  // namespace fuzzsupport
