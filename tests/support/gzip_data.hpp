#pragma once

#include <zlib.h>

#include <stdexcept>
#include <string>

namespace testsupport {

/// `text` compressed as one gzip member with zlib itself, the way an origin server would.
inline std::string gzipOf(const std::string& text) {
  z_stream zs{};
  if (deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out(deflateBound(&zs, text.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int ret = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (ret != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

/// A deterministic, fairly compressible text of `n` bytes.
inline std::string sampleText(std::size_t n) {
  std::string s;
  unsigned x = 12345;
  while (s.size() < n) {
    x = x * 1103515245u + 12345u;
    s += "line " + std::to_string(x % 1000) + (x % 7 == 0 ? " with some repeated words\n" : "\n");
  }
  s.resize(n);
  return s;
}

}  // namespace testsupport
