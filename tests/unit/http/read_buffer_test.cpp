#include "http/read_buffer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace http {
namespace {

// Appends `text` to the buffer the way a read does.
void put(ReadBuffer& rb, const std::string& text) {
  auto room = rb.prepare(text.size());
  std::memcpy(room.data(), text.data(), text.size());
  rb.commit(text.size());
}

TEST(ReadBuffer, GrowsByDoublingUpToItsMostThenOnlyAsFarAsAsked) {
  ReadBuffer rb(4096, 14000);
  EXPECT_EQ(rb.capacity(), 0u);
  std::string all;
  // The size each step of 4096 unconsumed bytes leaves the buffer at.
  const std::size_t kCapacities[] = {4096, 8192, 14000, 16384, 20480};
  for (std::size_t i = 0; i < std::size(kCapacities); ++i) {
    SCOPED_TRACE(i);
    const std::string piece(4096, static_cast<char>('a' + i));
    // What it says it will take is what it takes.
    EXPECT_EQ(rb.capacityFor(piece.size()), kCapacities[i]);
    put(rb, piece);
    all += piece;
    EXPECT_EQ(rb.capacity(), kCapacities[i]);
    EXPECT_EQ(rb.view(), all);
  }
}

TEST(ReadBuffer, MakesRoomByMovingBeforeGrowingAndShrinksBackOnceWhatIsUnreadFits) {
  ReadBuffer rb(4096);
  put(rb, std::string(4000, 'a'));
  rb.consume(3000);
  // 1000 unread and 3096 wanted fit once moved to the front.
  EXPECT_EQ(rb.capacityFor(3096), 4096u);
  put(rb, std::string(3096, 'b'));
  EXPECT_EQ(rb.capacity(), 4096u);
  EXPECT_EQ(rb.view(), std::string(1000, 'a') + std::string(3096, 'b'));

  put(rb, std::string(5000, 'c'));
  EXPECT_EQ(rb.capacity(), 9096u);
  rb.shrink();  // 9096 unread: too many for the normal size
  EXPECT_EQ(rb.capacity(), 9096u);
  rb.consume(9096 - 100);
  rb.shrink();
  EXPECT_EQ(rb.capacity(), 4096u);
  EXPECT_EQ(rb.view(), std::string(100, 'c'));
  rb.release();
  EXPECT_EQ(rb.capacity(), 0u);
  EXPECT_TRUE(rb.empty());
}

}  // namespace
}  // namespace http
