/*
 * Tests the access log in two layers: accessLine, which forms one line from a record, and
 * AccessLog, which brings lines into a file. The line cases each start from the same plain record,
 * change a few fields and compare the entire line. The file tests work in a temporary directory
 * and call sync before they read, because a written line may still be waiting until then. They
 * cover appending, reopening, following a moved file, a bound on pending lines and a path that
 * cannot be opened.
 */
#include "log/access_log.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "support/log_capture.hpp"
#include "support/test_ca.hpp"
#include "util/error_text.hpp"

namespace {

using namespace std::chrono_literals;

// 2026-12-16T18:17:02.123Z
const auto kStart = std::chrono::system_clock::time_point(1797445022123ms);

// The record each line case starts from. Its line shows the order of the fields: after the status
// 200 come 1234 bytes to the client, 0 bytes from it and 12 milliseconds, then the outgoing
// address and "-" for the empty error.
logging::AccessRecord plainRecord() {
  logging::AccessRecord r;
  r.start = kStart;
  r.client = "127.0.0.1:41234";
  r.method = "GET";
  r.target = "http://127.0.0.1:8000/x?y=1";
  r.status = 200;
  r.toClient = 1234;
  r.fromClient = 0;
  r.duration = 12ms;
  r.outgoing = "10.0.0.5:51234";
  return r;
}

struct LineCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table must not capture anything.
  void (*change)(logging::AccessRecord&);
  const char* line;
};

// A field without a value is written as "-", so each line keeps its ten fields. The error comes
// last and in quotes, as it is the one field that may contain blanks.
const LineCase kLines[] = {
    {"plain request", [](logging::AccessRecord&) {},
     "2026-12-16T18:17:02.123Z 127.0.0.1:41234 GET http://127.0.0.1:8000/x?y=1 200 1234 0 12 "
     "10.0.0.5:51234 -\n"},
    {"failed request: no outgoing address, the error quoted",
     [](logging::AccessRecord& r) {
       r.status = 500;
       r.toClient = 47;
       r.outgoing.clear();
       r.error = "dial tcp 127.0.0.1:9: connect: Connection refused";
     },
     "2026-12-16T18:17:02.123Z 127.0.0.1:41234 GET http://127.0.0.1:8000/x?y=1 500 47 0 12 - "
     "\"dial tcp 127.0.0.1:9: connect: Connection refused\"\n"},
    {"opened tunnel shows no status",
     [](logging::AccessRecord& r) {
       r.method = "CONNECT";
       r.target = "127.0.0.1:443";
       // The status is still 200 from plainRecord; this flag alone makes the line show "-" in its
       // place.
       r.tunnel = true;
       r.fromClient = 517;
     },
     "2026-12-16T18:17:02.123Z 127.0.0.1:41234 CONNECT 127.0.0.1:443 - 1234 517 12 "
     "10.0.0.5:51234 -\n"},
    {"nothing sent",
     [](logging::AccessRecord& r) {
       // Written with three digits as "000", which keeps it apart from the "-" of an opened
       // tunnel.
       r.status = 0;
       r.toClient = 0;
       r.outgoing.clear();
       r.error = "client went away";
     },
     "2026-12-16T18:17:02.123Z 127.0.0.1:41234 GET http://127.0.0.1:8000/x?y=1 000 0 0 12 - "
     "\"client went away\"\n"},
    {"an error with line breaks and quotes stays on one line",
     [](logging::AccessRecord& r) {
       r.status = 502;
       // The carriage return, the line feed and the quotes must come out as backslash escapes. A
       // raw line feed would split the record into two lines, and a raw quote would end the field
       // early.
       r.error = "proxy refused connection\r\n\"bad\"";
     },
     "2026-12-16T18:17:02.123Z 127.0.0.1:41234 GET http://127.0.0.1:8000/x?y=1 502 1234 0 12 "
     "10.0.0.5:51234 \"proxy refused connection\\r\\n\\\"bad\\\"\"\n"},
    {"blanks, quotes, percent signs and controls of the target escaped",
     [](logging::AccessRecord& r) { r.target = "http://h/a b\"%\x01\xc3\xa9"; },
     "2026-12-16T18:17:02.123Z 127.0.0.1:41234 GET http://h/a%20b%22%25%01%C3%A9 200 1234 0 12 "
     "10.0.0.5:51234 -\n"},
    {"user and password of the target never written",
     [](logging::AccessRecord& r) { r.target = "http://bob:s3cret@h:81/a@b?c=@d"; },
     "2026-12-16T18:17:02.123Z 127.0.0.1:41234 GET http://h:81/a@b?c=@d 200 1234 0 12 "
     "10.0.0.5:51234 -\n"},
    {"a user alone, and an at sign only in the query",
     [](logging::AccessRecord& r) { r.target = "http://bob@h?x=a@b"; },
     "2026-12-16T18:17:02.123Z 127.0.0.1:41234 GET http://h?x=a@b 200 1234 0 12 "
     "10.0.0.5:51234 -\n"},
    {"an origin-form target is left as written",
     [](logging::AccessRecord& r) { r.target = "/a//b@c"; },
     "2026-12-16T18:17:02.123Z 127.0.0.1:41234 GET /a//b@c 200 1234 0 12 10.0.0.5:51234 -\n"},
    {"a head that could not be read, at the start of a second",
     [](logging::AccessRecord& r) {
       // On a full second the fraction must still be written with three digits, ".000".
       r.start = std::chrono::system_clock::time_point(1797445022000ms);
       r.method.clear();
       r.target.clear();
       r.status = 400;
       r.toClient = 0;
       r.duration = 0ms;
       r.outgoing.clear();
       r.error = "malformed request head";
     },
     "2026-12-16T18:17:02.000Z 127.0.0.1:41234 - - 400 0 0 0 - \"malformed request head\"\n"},
};

TEST(AccessLine, FormsEachKindOfLine) {
  for (const auto& c : kLines) {
    SCOPED_TRACE(c.name);
    // A new record for each row, so that one row's changes do not reach the next.
    auto r = plainRecord();
    c.change(r);
    EXPECT_EQ(logging::accessLine(r), c.line);
  }
}

// GoogleTest builds a new fixture object for each test, so each test has a TempDir of its own. The
// log is a local of the test body and is therefore destroyed before dir_.
class AccessLogFile : public ::testing::Test {
 protected:
  std::string path() const { return dir_.path() + "/access.log"; }
  std::string read(const std::string& name = "access.log") const { return dir_.read(name); }
  testsupport::TempDir dir_;
};

TEST_F(AccessLogFile, AppendsLinesInOrderAndKeepsWhatWasThere) {
  // Text that is there before the log opens shows that opening appends and does not truncate.
  dir_.write("access.log", "earlier\n");
  auto log = logging::AccessLog::open(path());
  ASSERT_TRUE(log.ok()) << log.error().message;
  for (int i = 0; i < 1000; ++i) (*log)->write("line " + std::to_string(i) + "\n");
  (*log)->sync();
  std::string want = "earlier\n";
  for (int i = 0; i < 1000; ++i) want += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(read(), want);
}

TEST_F(AccessLogFile, ReopenAfterRenameWritesToANewFile) {
  // Only the explicit reopen moves the log here, whatever the platform's default.
  auto log = logging::AccessLog::open(path(), logging::kMaxPendingAccessBytes, std::nullopt);
  ASSERT_TRUE(log.ok()) << log.error().message;
  (*log)->write("before\n");
  (*log)->sync();
  // The rename changes only the name; the log still holds the same open file, so the next line
  // must land in "access.log.1". The sync before it makes sure that "before" has been written by
  // then.
  ASSERT_EQ(std::rename(path().c_str(), (path() + ".1").c_str()), 0);
  (*log)->write("still the old file\n");
  (*log)->sync();
  (*log)->reopen();
  (*log)->write("after\n");
  (*log)->sync();
  EXPECT_EQ(read("access.log.1"), "before\nstill the old file\n");
  EXPECT_EQ(read(), "after\n");
}

// Where the log follows its path, a file that a rotating program renamed or removed is replaced
// by a new one before the next write, without being asked.
TEST_F(AccessLogFile, FollowsItsPathWhenTheFileIsMovedAway) {
  struct Case {
    const char* name;
    bool keepOld;  // renamed (the old file keeps what was written) or removed
  };
  const Case kCases[] = {{"renamed", true}, {"removed", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Both rows use the same directory, so the files of the row before are cleared first. The
    // results are ignored because the first row has nothing to remove.
    std::remove(path().c_str());
    std::remove((path() + ".1").c_str());
    // The last argument makes the log follow its path, where the test above passes std::nullopt to
    // prevent it. With zero milliseconds the very next write has to notice the move.
    auto log = logging::AccessLog::open(path(), logging::kMaxPendingAccessBytes,
                                        std::chrono::milliseconds(0));
    ASSERT_TRUE(log.ok()) << log.error().message;
    (*log)->write("before\n");
    (*log)->sync();
    if (c.keepOld) {
      ASSERT_EQ(std::rename(path().c_str(), (path() + ".1").c_str()), 0);
    } else {
      ASSERT_EQ(std::remove(path().c_str()), 0);
      // Wine keeps a removed file under its name, unmarked, until the last handle closes: the
      // path still names the open file, so there is nothing to follow.
      if (std::ifstream(path()).good()) {
        // This leaves the whole test and not just the row. The renamed row comes first, so it has
        // been checked by then.
        GTEST_SKIP() << "a removed file stays under its name while open on this system";
      }
    }
    (*log)->write("after\n");
    (*log)->sync();
    EXPECT_EQ(read(), "after\n");
    if (c.keepOld) {
      EXPECT_EQ(read("access.log.1"), "before\n");
    }
    (*log)->write("again\n");
    (*log)->sync();
    // The second line must join the first in the new file: once the path names the open file
    // again, the log must not start over.
    EXPECT_EQ(read(), "after\nagain\n");
  }
}

TEST_F(AccessLogFile, AFailedReopenKeepsTheOldFileAndSaysSo) {
  testsupport::LogCapture capture;
  const std::string sub = dir_.path() + "/sub";
  // Puts the sub directory in place, since opening a log in a missing directory fails, as
  // OpenFailureNamesThePath shows.
  dir_.write("sub/access.log", "");
  auto log = logging::AccessLog::open(sub + "/access.log");
  ASSERT_TRUE(log.ok()) << log.error().message;
  // With its directory renamed, the path leads nowhere and the reopen has to fail, while the file
  // already open lives on as "gone/access.log".
  ASSERT_EQ(std::rename(sub.c_str(), (dir_.path() + "/gone").c_str()), 0);
  (*log)->reopen();
  (*log)->write("kept\n");
  (*log)->sync();
  EXPECT_EQ(read("gone/access.log"), "kept\n");
  EXPECT_TRUE(capture.waitFor("WARN: access log: reopen " + sub + "/access.log: "))
      << capture.text();
}

TEST_F(AccessLogFile, LinesBeyondThePendingBoundAreDroppedAndCounted) {
  testsupport::LogCapture capture;
  // Room for no line at all: every line is dropped, none waits for the file.
  auto log = logging::AccessLog::open(path(), 4);
  ASSERT_TRUE(log.ok()) << log.error().message;
  // Each line is 9 bytes long with its line feed, more than the bound of 4, so it is refused even
  // when nothing else is pending.
  for (int i = 0; i < 3; ++i) (*log)->write("too long\n");
  (*log)->sync();
  EXPECT_EQ(read(), "");
  EXPECT_TRUE(capture.waitFor("WARN: access log: ")) << capture.text();
  EXPECT_NE(capture.text().find("lines dropped, the log could not keep up"), std::string::npos);
}

TEST_F(AccessLogFile, OpenFailureNamesThePath) {
  auto log = logging::AccessLog::open(dir_.path() + "/missing/access.log");
  ASSERT_FALSE(log.ok());
  // The reason is the system's own text for its error.
  ASSERT_TRUE(log.error().code);
  // The expected text is built from the error's own code, so the test does not depend on how a
  // system words a missing directory.
  EXPECT_EQ(log.error().message, "open access log " + dir_.path() +
                                     "/missing/access.log: " + util::errorText(log.error().code));
}

}  // namespace
