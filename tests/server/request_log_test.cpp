// The request log's line: its fields in their order, the offset of the local
// time, targets that no line tool or terminal can be fooled by, and bodies cut
// short.
#include "server/request_log.h"

#include <gtest/gtest.h>

#include <string>

namespace server {
namespace {

RequestLogEntry Entry(const std::string& target) {
  RequestLogEntry entry;
  entry.started = {2026, 12, 15, 10, 30, 0, 60};
  entry.peer = "127.0.0.1:50123";
  entry.method = "GET";
  entry.target = target;
  entry.status = 200;
  entry.durationMs = 12;
  entry.bodySent = 5678;
  entry.bodyLength = 5678;
  return entry;
}

TEST(RequestLogTest, OneLinePerRequest) {
  struct Case {
    const char* what;
    RequestLogEntry entry;
    std::string line;
  } cases[] = {
      {"a whole file", Entry("/llista?FITX=a.dat"),
       "2026-12-15 10:30:00 +0100 127.0.0.1:50123 GET 200 12ms 5678/5678 /llista?FITX=a.dat\n"},
      {"blanks stay in the last field", Entry("/llista?FITX=b c  d.dat"),
       "2026-12-15 10:30:00 +0100 127.0.0.1:50123 GET 200 12ms 5678/5678 /llista?FITX=b c  "
       "d.dat\n"},
      {"control bytes, DEL and bytes above ASCII",
       Entry(std::string("/a\x01\x1B[2J\x7F\x80\xC3\xA9\xFF\0z", 14)),
       "2026-12-15 10:30:00 +0100 127.0.0.1:50123 GET 200 12ms 5678/5678 "
       "/a\\x01\\x1B[2J\\x7F\\x80\\xC3\\xA9\\xFF\\x00z\n"},
      // A target that holds a line end and a line of its own stays on one line.
      {"a faked line",
       Entry("/x\r\n2026-12-15 10:30:01 +0100 10.0.0.1:1 GET 200 1ms 1/1 /llista?FITX=evil"),
       "2026-12-15 10:30:00 +0100 127.0.0.1:50123 GET 200 12ms 5678/5678 "
       "/x\\x0D\\x0A2026-12-15 10:30:01 +0100 10.0.0.1:1 GET 200 1ms 1/1 /llista?FITX=evil\n"},
      // A backslash in the target is escaped too, so that \x0A in the log
      // can only have been a line end.
      {"a backslash", Entry("/llista?FITX=sub\\x0A.dat"),
       "2026-12-15 10:30:00 +0100 127.0.0.1:50123 GET 200 12ms 5678/5678 "
       "/llista?FITX=sub\\x5Cx0A.dat\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(RequestLogLine(c.entry), c.line) << c.what;
}

TEST(RequestLogTest, TimeWithItsOffset) {
  struct Case {
    LocalTime time;
    std::string shown;
  } cases[] = {
      {{2026, 12, 15, 10, 30, 0, 60}, "2026-12-15 10:30:00 +0100"},
      {{2026, 7, 1, 0, 0, 5, 120}, "2026-07-01 00:00:05 +0200"},
      {{2026, 1, 2, 3, 4, 5, 0}, "2026-01-02 03:04:05 +0000"},
      {{2025, 11, 30, 23, 59, 59, -210}, "2025-11-30 23:59:59 -0330"},
      {{2026, 3, 4, 5, 6, 7, 345}, "2026-03-04 05:06:07 +0545"},
      {{2026, 3, 4, 5, 6, 7, -600}, "2026-03-04 05:06:07 -1000"},
  };
  for (const Case& c : cases) {
    RequestLogEntry entry = Entry("/llista");
    entry.started = c.time;
    EXPECT_EQ(RequestLogLine(entry).substr(0, 26), c.shown + " ");
  }
}

// The status and the bytes of the body that left out of the bytes announced:
// a transfer cut short shows fewer, an answer without a body 0/0, and a
// request that got no answer at all dashes.
TEST(RequestLogTest, StatusAndBodyBytes) {
  auto with = [](int status, uint64_t sent, uint64_t length, const std::string& method) {
    RequestLogEntry entry = Entry("/llista?FITX=big.dat");
    entry.status = status;
    entry.bodySent = sent;
    entry.bodyLength = length;
    entry.method = method;
    entry.durationMs = 30250;
    return entry;
  };
  RequestLogEntry unknownPeer = with(404, 0, 0, "GET");
  unknownPeer.peer = "";
  struct Case {
    const char* what;
    RequestLogEntry entry;
    std::string fields;  // from the peer to the target
  } cases[] = {
      {"cut short", with(200, 1234, 5678, "GET"), "GET 200 30250ms 1234/5678"},
      {"nothing of the body left", with(200, 0, 5678, "GET"), "GET 200 30250ms 0/5678"},
      {"not found", with(404, 0, 0, "GET"), "GET 404 30250ms 0/0"},
      {"the head alone", with(200, 0, 0, "HEAD"), "HEAD 200 30250ms 0/0"},
      {"no request line understood", with(400, 0, 0, ""), "- 400 30250ms 0/0"},
      {"no answer", with(0, 0, 0, ""), "- - 30250ms -"},
      {"a method with a line end", with(400, 0, 0, "G\nT"), "G\\x0AT 400 30250ms 0/0"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RequestLogLine(c.entry),
              "2026-12-15 10:30:00 +0100 127.0.0.1:50123 " + c.fields + " /llista?FITX=big.dat\n")
        << c.what;
  EXPECT_EQ(RequestLogLine(unknownPeer),
            "2026-12-15 10:30:00 +0100 - GET 404 30250ms 0/0 /llista?FITX=big.dat\n");
}

// The local time as the zone gives it, with the zone's offset at that moment.
TEST(RequestLogTest, LocalTimeFollowsTheZone) {
  const char* saved = getenv("TZ");
  std::string savedZone = saved != nullptr ? saved : "";
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  LocalTime winter = LocalTimeAt(1797327000);  // 2026-12-15 09:30:00 UTC
  LocalTime summer = LocalTimeAt(1782894600);  // 2026-07-01 08:30:00 UTC
  if (saved != nullptr)
    setenv("TZ", savedZone.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  EXPECT_EQ(winter.hour, 10);
  EXPECT_EQ(winter.utcOffsetMinutes, 60);
  EXPECT_EQ(summer.hour, 10);
  EXPECT_EQ(summer.utcOffsetMinutes, 120);
  EXPECT_EQ(summer.month, 7);
  EXPECT_EQ(summer.day, 1);
}

// The combined format as log tools read it: host without port, the request
// line and the two fields in quotes that nothing inside can close.
TEST(CombinedLogTest, OneLinePerRequest) {
  RequestLogEntry plain = Entry("/llista?FITX=a.dat");
  plain.version = "HTTP/1.0";
  plain.userAgent = "Wget/1.21";
  RequestLogEntry ipv6 = plain;
  ipv6.peer = "[::1]:50124";
  ipv6.started.utcOffsetMinutes = -150;
  ipv6.referer = "http://h/";
  RequestLogEntry quoted = plain;
  quoted.target = "/llista?FITX=a\"b\\c\xE9 d";
  quoted.userAgent = "x\" \"-\x1B[2J";
  RequestLogEntry notModified = plain;
  notModified.status = 304;
  notModified.bodySent = 0;
  RequestLogEntry garbage = Entry("GARBAGE");
  garbage.method = "";
  garbage.status = 400;
  garbage.bodySent = 0;
  RequestLogEntry cutOff = Entry("GET /lli");
  cutOff.method = "";
  cutOff.status = 0;
  cutOff.peer = "";
  struct Case {
    const char* what;
    RequestLogEntry entry;
    std::string line;
  } cases[] = {
      {"a whole file", plain,
       "127.0.0.1 - - [15/Dec/2026:10:30:00 +0100] \"GET /llista?FITX=a.dat HTTP/1.0\" 200 5678 "
       "\"-\" \"Wget/1.21\"\n"},
      {"an IPv6 client, a zone west of UTC, a referer", ipv6,
       "::1 - - [15/Dec/2026:10:30:00 -0230] \"GET /llista?FITX=a.dat HTTP/1.0\" 200 5678 "
       "\"http://h/\" \"Wget/1.21\"\n"},
      {"quotes, backslashes, bytes above ASCII and control bytes escaped", quoted,
       "127.0.0.1 - - [15/Dec/2026:10:30:00 +0100] \"GET /llista?FITX=a\\x22b\\x5Cc\\xE9 d "
       "HTTP/1.0\" 200 5678 \"-\" \"x\\x22 \\x22-\\x1B[2J\"\n"},
      {"no body", notModified,
       "127.0.0.1 - - [15/Dec/2026:10:30:00 +0100] \"GET /llista?FITX=a.dat HTTP/1.0\" 304 - "
       "\"-\" \"Wget/1.21\"\n"},
      {"a line not understood", garbage,
       "127.0.0.1 - - [15/Dec/2026:10:30:00 +0100] \"GARBAGE\" 400 - \"-\" \"-\"\n"},
      {"cut off before the head was whole", cutOff,
       "- - - [15/Dec/2026:10:30:00 +0100] \"GET /lli\" 408 - \"-\" \"-\"\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CombinedLogLine(c.entry), c.line) << c.what;
    EXPECT_EQ(LogLineIn(LogFormat::Combined, c.entry), c.line) << c.what;
  }
  EXPECT_EQ(LogLineIn(LogFormat::Farnolix, plain), RequestLogLine(plain));
}

}  // namespace
}  // namespace server
