// The chunked decoder against any bytes: whole, one byte at a time and in random pieces, it must
// give the same body, the same end (done, malformed, or waiting for more) and stop at the same
// byte, so that what follows the body is the same for every way the bytes arrive. Chunks written
// by appendChunk decode back to their data, with the bytes behind the body left over.

#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "http/chunked.hpp"

namespace {

using http::ChunkedDecoder;

struct Outcome {
  std::string body;
  ChunkedDecoder::Status end = ChunkedDecoder::Status::NeedMore;
  std::size_t consumed = 0;  // bytes taken from the input, body framing included
};

// Feeds the pieces the way a body reader does: unconsumed bytes stay at the front of its buffer
// and the next piece is appended to them.
Outcome decode(const std::vector<std::string_view>& pieces) {
  ChunkedDecoder decoder;
  Outcome out;
  std::string pending;
  for (std::string_view piece : pieces) {
    pending.append(piece);
    for (;;) {
      const auto step = decoder.next(pending);
      FUZZ_REQUIRE(step.consumed <= pending.size(), "consumed more than it was given");
      if (step.status == ChunkedDecoder::Status::Data) {
        FUZZ_REQUIRE(step.consumed > 0 && !step.data.empty(), "data step without progress");
        FUZZ_REQUIRE(step.data.data() >= pending.data() &&
                         step.data.data() + step.data.size() <= pending.data() + step.consumed,
                     "data outside the consumed bytes");
        out.body.append(step.data);
      }
      out.consumed += step.consumed;
      pending.erase(0, step.consumed);
      if (step.status == ChunkedDecoder::Status::Done ||
          step.status == ChunkedDecoder::Status::Bad) {
        out.end = step.status;
        // A final state stays final and takes nothing more.
        const auto again = decoder.next("0\r\n\r\n");
        FUZZ_REQUIRE(again.status == step.status && again.consumed == 0, "final state left");
        return out;
      }
      if (step.status == ChunkedDecoder::Status::NeedMore) {
        FUZZ_REQUIRE(pending.empty(), "asked for more while holding unread bytes");
        break;
      }
    }
  }
  return out;
}

void requireSame(const Outcome& a, const Outcome& b, const char* how) {
  FUZZ_REQUIRE(a.end == b.end, how);
  FUZZ_REQUIRE(a.consumed == b.consumed, how);
  FUZZ_REQUIRE(a.body == b.body, how);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzzsupport::bytes(data, size);

  const Outcome whole = decode({input});
  FUZZ_REQUIRE(whole.consumed <= input.size(), "consumed past the input");
  if (whole.end == ChunkedDecoder::Status::NeedMore) {
    FUZZ_REQUIRE(whole.consumed == input.size(), "waits for more with bytes left");
  }
  FUZZ_REQUIRE(whole.body.size() <= input.size(), "more body than input");
  requireSame(whole, decode(fuzzsupport::bytePieces(input)), "one byte at a time differs");
  requireSame(whole, decode(fuzzsupport::randomPieces(input, 64)), "random pieces differ");

  // The input as chunk data: its pieces as chunks, the last chunk, then a tail that must be left
  // over untouched.
  const std::size_t tailAt = input.size() / 2;
  const std::string_view payload = input.substr(0, tailAt);
  const std::string_view tail = input.substr(tailAt);
  std::string encoded;
  for (std::string_view piece : fuzzsupport::randomPieces(payload, 300)) {
    http::appendChunk(encoded, piece);
  }
  encoded += http::kLastChunk;
  const std::size_t bodyEnd = encoded.size();
  encoded += tail;
  const Outcome framed = decode({encoded});
  FUZZ_REQUIRE(framed.end == ChunkedDecoder::Status::Done, "own chunks not decoded");
  FUZZ_REQUIRE(framed.body == payload, "own chunks decode to other data");
  FUZZ_REQUIRE(framed.consumed == bodyEnd, "the bytes behind the body were taken");
  return 0;
}
