// Socket facts that hold where the proxy runs several event loops: a listening socket is shared
// between them through a duplicate, and the system's adapter table lists loopback (Windows' does
// not, and runs one loop).

#include <gtest/gtest.h>

#include <string>

#include "net/local_addresses.hpp"
#include "net/sockets.hpp"
#include "support/socket_pair.hpp"

namespace {

using Pair = testsupport::SocketPair;

TEST(DuplicateSocket, TheCopyStaysUsableAfterTheOriginalCloses) {
  Pair p;
  auto copy = net::duplicateSocket(p.b.native_handle());
  ASSERT_TRUE(copy.ok()) << copy.error().message;
  net::tcp::socket other(p.ctx);
  other.assign(net::tcp::v4(), copy.value());
  p.b.close();
  asio::write(p.a, asio::buffer(std::string("z")));
  char c = 0;
  asio::read(other, asio::buffer(&c, 1));
  EXPECT_EQ(c, 'z');
}

TEST(LocalAddresses, TheSystemListsLoopback) {
  auto held = net::localIPv4Addresses();
  ASSERT_TRUE(held.ok()) << held.error().message;
  bool loopback = false;
  for (const auto& a : *held) loopback |= a == asio::ip::address_v4::loopback();
  EXPECT_TRUE(loopback);
}

}  // namespace
