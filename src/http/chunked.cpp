/*
 * Decodes chunked framing one byte at a time, keeping its place in members so that the input may
 * be cut anywhere, and writes chunks in the same format. next() goes round from size line to data
 * to the closing CR LF until a size of zero leads to the trailers. It returns at each run of data,
 * so the caller must use that view while the input still stands, drop the consumed bytes and call
 * again with what follows.
 */
#include "http/chunked.hpp"

#include <algorithm>

#include "util/strings.hpp"

namespace http {
namespace {

// Longest size line or trailer line accepted; a longer one is malformed.
constexpr std::size_t kMaxLine = 4096;
// Sixteen hexadecimal digits fill 64 bits.
constexpr int kMaxSizeDigits = 16;

}  // namespace

ChunkedDecoder::Step ChunkedDecoder::next(std::string_view in) {
  std::size_t i = 0;
  while (i < in.size()) {
    if (state_ == State::Data) {
      std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>(remaining_, static_cast<std::uint64_t>(in.size() - i)));
      remaining_ -= n;
      if (remaining_ == 0) state_ = State::DataCr;
      // The consumed count includes framing passed in the same call: "5\r\nhello" gives 8 consumed
      // and 5 bytes of data.
      return Step{Status::Data, i + n, in.substr(i, n)};
    }
    if (state_ == State::Done || state_ == State::Bad) break;
    char c = in[i++];
    switch (state_) {
      case State::Size: {
        int v = util::hexValue(c);
        if (v >= 0) {
          // The digit limit keeps remaining_ from overflowing; leading zeros count towards it.
          if (++sizeDigits_ > kMaxSizeDigits) {
            state_ = State::Bad;
            break;
          }
          // "1a" gives 1, then 1 * 16 + 10 = 26. The sum starts from zero because the previous
          // chunk's data counted remaining_ down to it.
          remaining_ = remaining_ * 16 + static_cast<std::uint64_t>(v);
          ++lineLen_;
          break;
        }
        if (sizeDigits_ == 0) {
          state_ = State::Bad;
          break;
        }
        state_ = State::SizeExt;
        [[fallthrough]];
      }
      case State::SizeExt:
        if (c == '\n') {
          lineLen_ = 0;
          sizeDigits_ = 0;
          lastCr_ = false;
          state_ = remaining_ == 0 ? State::Trailer : State::Data;
          break;
        }
        if (++lineLen_ > kMaxLine) {
          state_ = State::Bad;
          break;
        }
        // After the size: blanks, tabs and CR, then an optional extension from
        // ";" on.
        if (c == ';') {
          inExtension_ = true;
        } else if (!inExtension_ && c != ' ' && c != '\t' && c != '\r') {
          state_ = State::Bad;
        }
        break;
      case State::DataCr:
        state_ = c == '\r' ? State::DataLf : State::Bad;
        break;
      case State::DataLf:
        if (c != '\n') {
          state_ = State::Bad;
          break;
        }
        state_ = State::Size;
        inExtension_ = false;
        break;
      case State::Trailer:
        if (c == '\n') {
          // lineLen_ counts the CR, so a blank line ending in CR LF arrives here with length 1 and
          // lastCr_ set.
          if (lineLen_ == 0 || (lineLen_ == 1 && lastCr_)) {
            state_ = State::Done;
            return Step{Status::Done, i, {}};
          }
          lineLen_ = 0;
          lastCr_ = false;
          break;
        }
        if (++lineLen_ > kMaxLine) state_ = State::Bad;
        lastCr_ = c == '\r';
        break;
      default:
        break;
    }
  }
  if (state_ == State::Done) return Step{Status::Done, i, {}};
  if (state_ == State::Bad) return Step{Status::Bad, i, {}};
  return Step{Status::NeedMore, i, {}};
}

void appendChunkHeader(std::string& out, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  char digits[16];
  int n = 0;
  do {
    // Digits come out lowest first and are then written backwards: 26 yields "a", "1" and becomes
    // "1a". The do loop gives zero its one digit.
    digits[n++] = kHex[size & 15];
    size >>= 4;
  } while (size != 0);
  while (n > 0) out.push_back(digits[--n]);
  out += "\r\n";
}

void appendChunk(std::string& out, std::string_view data) {
  // A chunk of size zero would end the whole body.
  if (data.empty()) return;
  // The 20 covers up to 16 size digits and two CR LF pairs.
  out.reserve(out.size() + 20 + data.size());
  appendChunkHeader(out, data.size());
  out.append(data);
  out += "\r\n";
}

}  // namespace http
