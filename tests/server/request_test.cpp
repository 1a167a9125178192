// Reading a request: where its head ends, how its request line splits with
// blanks in the target, and what a target asks for on the page.
#include "server/request.h"

#include <gtest/gtest.h>

#include <string>

namespace server {
namespace {

// The expected end is the offset just past the empty line. For example, "GET / HTTP/1.0\r\n" is 16
// bytes, "Host: h\r\n" brings it to 25, and the empty "\r\n" to 27. Empty lines before the request
// line do not count as the end, and a lone "\r" after the last line end is not yet a whole empty
// line.
TEST(HeadEndTest, FindsTheEmptyLineWithEitherLineEnd) {
  struct Case {
    std::string received;
    size_t end;
  } cases[] = {
      {"GET / HTTP/1.0\r\nHost: h\r\n\r\n", 27},
      {"GET / HTTP/1.0\n\n", 16},
      {"GET / HTTP/1.0\r\n\r\nbody", 18},
      {"\r\n\r\nGET / HTTP/1.0\r\n\r\n", 22},  // empty lines before the request line
      {"GET / HTTP/1.0\r\nHost: h\r\n", std::string::npos},
      {"GET / HTTP/1.0\r\n\r", std::string::npos},
      {"", std::string::npos},
  };
  for (const Case& c : cases) EXPECT_EQ(HeadEnd(c.received), c.end) << c.received;
}

// Splitting at the first and the last blank lets the target hold blanks. For example, in "trail
// HTTP/1.1" the last blank goes to the split and the other stays in the target, giving
// "/llista?FITX=trail ". A folded field line after a named field is accepted.
TEST(ParseHeadTest, SplitsTheRequestLineAtItsFirstAndLastBlank) {
  struct Case {
    std::string head;
    std::string method;
    std::string target;
    std::string version;
  } cases[] = {
      {"GET /llista HTTP/1.0\r\nUser-Agent: x\r\nHost: h\r\n\r\n", "GET", "/llista", "HTTP/1.0"},
      {"GET /llista?FITX=a b  c.dat HTTP/1.0\r\n\r\n", "GET", "/llista?FITX=a b  c.dat",
       "HTTP/1.0"},
      {"GET /llista?FITX=x+y%20z&q=1#f HTTP/1.0\r\n\r\n", "GET", "/llista?FITX=x+y%20z&q=1#f",
       "HTTP/1.0"},
      {"GET http://h:8/llista?FITX=sub\\x.dat HTTP/1.0\r\n\r\n", "GET",
       "http://h:8/llista?FITX=sub\\x.dat", "HTTP/1.0"},
      {"GET /llista?FITX=trail  HTTP/1.1\n\n", "GET", "/llista?FITX=trail ", "HTTP/1.1"},
      {"HEAD /llista HTTP/1.0\r\nX-Folded: a\r\n  b\r\n\r\n", "HEAD", "/llista", "HTTP/1.0"},
  };
  for (const Case& c : cases) {
    RequestLine request = ParseHead(c.head);
    EXPECT_TRUE(request.understood) << c.head;
    EXPECT_EQ(request.method, c.method) << c.head;
    EXPECT_EQ(request.target, c.target) << c.head;
    EXPECT_EQ(request.version, c.version) << c.head;
  }
}

// These cover the request line, its version and the field lines: a field line needs a name and a
// colon, and a folded line may not come first.
TEST(ParseHeadTest, RefusesWhatIsNoRequest) {
  const std::string heads[] = {
      "GARBAGE\r\n\r\n",
      "GET\r\n\r\n",
      "GET /llista\r\n\r\n",
      "GET  HTTP/1.0\r\n\r\n",         // no target between the blanks
      "GET /llista HTTP/2.0\r\n\r\n",  // not HTTP/1.x
      "GET /llista HTTP/1.\r\n\r\n",
      "GET /llista FOO/1.0\r\n\r\n",
      "G(T /llista HTTP/1.0\r\n\r\n",  // no method name
      " GET /llista HTTP/1.0\r\n\r\n",
      "GET /llista HTTP/1.0\r\nno colon\r\n\r\n",
      "GET /llista HTTP/1.0\r\n: no name\r\n\r\n",
      "GET /llista HTTP/1.0\r\n folded first\r\n\r\n",  // a continuation of nothing
      "\r\n\r\n",
  };
  for (const std::string& head : heads) EXPECT_FALSE(ParseHead(head).understood) << head;
}

// The scheme is matched in any letter case, but the path and "?FITX=" must match exactly.
// Everything after the first "?FITX=" is the name, taken as it stands with no unescaping, so an
// empty name still routes to File.
TEST(RouteTargetTest, TellsTheListAFileAndEverythingElseApart) {
  struct Case {
    std::string target;
    Answer answer;
    std::string name;
  } cases[] = {
      {"/llista", Answer::List, ""},
      {"http://updates.example:8080/llista", Answer::List, ""},
      {"HTTP://h/llista", Answer::List, ""},
      {"/llista?FITX=a.dat", Answer::File, "a.dat"},
      {"/llista?FITX=sub\\x.dat", Answer::File, "sub\\x.dat"},
      {"/llista?FITX=a b.dat", Answer::File, "a b.dat"},
      {"/llista?FITX=a&b=c#d%20+", Answer::File, "a&b=c#d%20+"},  // nothing unescaped
      {"/llista?FITX=a?FITX=b", Answer::File, "a?FITX=b"},
      {"http://h:1/llista?FITX=sub\\x.dat", Answer::File, "sub\\x.dat"},
      {"/llista?FITX=", Answer::File, ""},
      {"/llista?fitx=a.dat", Answer::NotFound, ""},
      {"/llista?", Answer::NotFound, ""},
      {"/llista/", Answer::NotFound, ""},
      {"/llista2", Answer::NotFound, ""},
      {"/LLISTA", Answer::NotFound, ""},
      {"/other/llista", Answer::NotFound, ""},
      {"http://h", Answer::NotFound, ""},
      {"http://h?FITX=a.dat", Answer::NotFound, ""},
      // The host ends at the first slash: a "?" or "#" before it is no host.
      {"http://h?/llista", Answer::NotFound, ""},
      {"http://h#/llista", Answer::NotFound, ""},
      {"http://h?x=/llista?FITX=a.dat", Answer::NotFound, ""},
      {"http://h:80/llista?FITX=a?b/c", Answer::File, "a?b/c"},
      {"*", Answer::NotFound, ""},
  };
  for (const Case& c : cases) {
    Route route = RouteTarget(c.target, "/llista");
    EXPECT_EQ(route.answer, c.answer) << c.target;
    EXPECT_EQ(route.name, c.name) << c.target;
  }
}

// The field name is matched in any letter case and blanks around the value are trimmed. A field
// whose name merely ends in If-Modified-Since is not taken.
TEST(ParseHeadTest, TakesTheIfModifiedSinceField) {
  struct Case {
    std::string head;
    std::string value;
  } cases[] = {
      {"GET /l HTTP/1.0\r\nIf-Modified-Since: Fri, 05 Jan 2024 10:30:00 GMT\r\n\r\n",
       "Fri, 05 Jan 2024 10:30:00 GMT"},
      {"GET /l HTTP/1.1\r\nHost: h\r\nif-modified-since:\t Fri, 05 Jan 2024 10:30:00 GMT \r\n\r\n",
       "Fri, 05 Jan 2024 10:30:00 GMT"},
      {"GET /l HTTP/1.0\r\nX-If-Modified-Since: Fri, 05 Jan 2024 10:30:00 GMT\r\n\r\n", ""},
      {"GET /l HTTP/1.0\r\n\r\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseHead(c.head).ifModifiedSince, c.value) << c.head;
}

// 2024-01-05 10:30:00 UTC as a file time, and seconds since 1970.
constexpr uint64_t kWritten = (1704450600ull + 11644473600ull) * 10000000ull;
// Now is one day after the write. The 2030 case lies after it and so is never taken as unchanged.
constexpr int64_t kNow = 1704450600 + 86400;
// 2012-02-29 00:00:00 UTC.
constexpr uint64_t kLeapDay = (1330473600ull + 11644473600ull) * 10000000ull;

// The comparison works to the whole second. A write 9999999 ticks after the date is still within
// that second, and 10000000 ticks is one second later and so counts as changed. All three date
// forms are read; the short form with a two-digit year, or with no GMT, is refused.
TEST(UnchangedSinceTest, ComparesToTheSecondInEveryDateForm) {
  struct Case {
    std::string date;
    uint64_t written;
    bool unchanged;
  } cases[] = {
      {"Fri, 05 Jan 2024 10:30:00 GMT", kWritten, true},
      {"Fri, 05 Jan 2024 10:30:00 GMT", kWritten + 9999999, true},  // within the second
      {"Fri, 05 Jan 2024 10:30:00 GMT", kWritten + 10000000, false},
      {"Fri, 05 Jan 2024 10:29:59 GMT", kWritten, false},
      {"Sat, 06 Jan 2024 00:00:00 GMT", kWritten, true},
      {"Friday, 05-Jan-24 10:30:00 GMT", kWritten, true},
      {"Friday, 05-Jan-24 10:29:59 GMT", kWritten, false},
      {"Fri Jan  5 10:30:00 2024", kWritten, true},
      {"Fri Jan  5 10:29:59 2024", kWritten, false},
      {"Wed, 29 Feb 2012 00:00:00 GMT", kLeapDay, true},
      {"Wed, 29 Feb 2012 00:00:00 GMT", kLeapDay + 10000000, false},
      {"Thu, 01 Mar 2012 00:00:00 GMT", kLeapDay + 86400ull * 10000000, true},
      {"Sun, 06 Jan 2030 00:00:00 GMT", kWritten, false},  // after now: the clock is wrong
      {"", kWritten, false},
      {"yesterday", kWritten, false},
      {"Fri, 05 Jan 2024 10:30:00", kWritten, false},
      {"Fri, 05 Foo 2024 10:30:00 GMT", kWritten, false},
      {"Fri, 05 Jan 2024 25:30:00 GMT", kWritten, false},
      {"Fri, 05 Jan 24 10:30:00 GMT", kWritten, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(UnchangedSince(c.date, c.written, kNow), c.unchanged) << c.date;
}

// A zero file time gives an empty date, and a date written by HttpDate is read back as unchanged.
TEST(UnchangedSinceTest, ReadsTheDatesItWrites) {
  EXPECT_EQ(HttpDate(kWritten), "Fri, 05 Jan 2024 10:30:00 GMT");
  EXPECT_EQ(HttpDate(0), "");
  EXPECT_TRUE(UnchangedSince(HttpDate(kWritten), kWritten, kNow));
  EXPECT_EQ(NotModifiedHead(kWritten),
            "HTTP/1.0 304 Not Modified\r\nLast-Modified: Fri, 05 Jan 2024 10:30:00 GMT\r\n"
            "Connection: close\r\n\r\n");
}

}  // namespace
}  // namespace server
