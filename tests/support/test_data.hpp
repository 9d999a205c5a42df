#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string>

namespace testsupport {

/// The SHA-256 of `data` in lower-case hex, for comparing large bodies in failure messages.
inline std::string sha256(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

/// Every byte of `s` as two lower-case hex digits and a space, so that byte strings compared in
/// a test show where they differ.
inline std::string hexBytes(const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
    out += ' ';
  }
  return out;
}

/// `n` deterministic pseudo-random bytes (xorshift), zero bytes included.
inline std::string randomBytes(std::size_t n) {
  std::string s(n, '\0');
  std::uint64_t x = 0x2545F4914F6CDD1Dull;
  for (auto& c : s) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

}  // namespace testsupport
