/*
 * Drives a connected socket pair through the states net::peekNow must tell apart: open but empty,
 * a byte waiting, drained, and ended by the peer. A table then checks that net::systemErrorText
 * has its own wording for a descriptor shortage and leaves other errors to util::errorText. The
 * socket steps build on each other, so their order matters.
 */
#include "net/sockets.hpp"

#include <gtest/gtest.h>

#include <string>

#include "net/connect.hpp"
#include "support/socket_pair.hpp"
#include "util/error_text.hpp"

namespace {

using Pair = testsupport::SocketPair;

TEST(PeekNow, TellsAByteFromNothingYetAndFromTheEndWithoutTakingOrWaiting) {
  Pair p;
  char first = 0;
  EXPECT_EQ(net::peekNow(p.b, first), net::Peeked::Nothing);  // nothing sent yet: at once

  asio::write(p.a, asio::buffer(std::string("xy")));
  // Waits until the bytes have arrived. peekNow does not wait itself, so without this line it
  // could still answer Nothing.
  p.b.wait(net::tcp::socket::wait_read);
  ASSERT_EQ(net::peekNow(p.b, first), net::Peeked::Byte);
  EXPECT_EQ(first, 'x');
  std::string got(2, '\0');
  asio::read(p.b, asio::buffer(got));
  EXPECT_EQ(got, "xy");  // the peeked byte is still there
  EXPECT_EQ(net::peekNow(p.b, first), net::Peeked::Nothing);  // all taken, still open

  p.a.shutdown(net::tcp::socket::shutdown_send);
  p.b.wait(net::tcp::socket::wait_read);
  EXPECT_EQ(net::peekNow(p.b, first), net::Peeked::Ended);  // the end of the stream is no byte
}

TEST(SystemErrorText, NamesARunOutOfDescriptorsInTheProxysWords) {
  struct Case {
    const char* name;
    std::error_code code;
    bool out;
    std::string text;
  };
  const Case kCases[] = {
      {"process limit", asio::error::no_descriptors, true, std::string(net::kTooManyOpenFiles)},
      {"other system error", asio::error::connection_refused, false,
       util::errorText(std::error_code(asio::error::connection_refused))},
      {"not a system error", std::make_error_code(std::io_errc::stream), false,
       util::errorText(std::make_error_code(std::io_errc::stream))},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(net::outOfDescriptors(c.code), c.out);
    EXPECT_EQ(net::systemErrorText(c.code), c.text);
  }
}

}  // namespace
