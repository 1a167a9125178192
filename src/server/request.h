// The requests the server understands: a plain GET of the update page, or of
// the page with "?FITX=" and a listed name, the target taken exactly as sent.
#pragma once

#include <cstdint>
#include <string>

namespace server {

// The longest request head taken; a longer one is refused.
constexpr size_t kLongestHead = 8192;

// Where the head ends in the bytes received so far (the position after its
// empty line); std::string::npos while it is incomplete. Empty lines before
// the request line are passed over.
size_t HeadEnd(const std::string& received);

struct RequestLine {
  bool understood = false;
  std::string method;
  std::string target;  // raw: nothing unescaped
  std::string version;
  // The values of these fields, blanks around them removed; empty when the
  // head has none.
  std::string ifModifiedSince;
  std::string referer;    // for the combined log format
  std::string userAgent;  // likewise
};

// Parses a complete head. The request line is split at its first and at its
// last blank, so the target may hold blanks; every header line must be a
// field with a name and a colon.
RequestLine ParseHead(const std::string& head);

enum class Answer { List, File, NotFound };

struct Route {
  Answer answer = Answer::NotFound;
  std::string name;  // for Answer::File: the bytes after "?FITX=", unchanged
};

// What a target asks for on this page. The absolute form that goes through a
// proxy ("http://host:port/PATH...") is taken like its path.
Route RouteTarget(const std::string& target, const std::string& page);

// The last-write time (a UTC file time: 100 ns steps since 1601) as an HTTP
// date, "Sun, 06 Nov 1994 08:49:37 GMT"; empty for a time before 1970.
std::string HttpDate(uint64_t utcFileTime);

// Whether a file last written at utcFileTime is no newer, to the second, than
// the date of an If-Modified-Since field, so that the answer is "304 Not
// Modified". A date in any of HTTP's three forms is taken; a date that cannot
// be read, or one later than now (the client's clock is wrong, and the file
// may yet change within that second), gives false: the file is sent.
bool UnchangedSince(const std::string& httpDate, uint64_t utcFileTime, int64_t nowUnixSeconds);

// The head of a "304 Not Modified" answer for a file: its Last-Modified, no
// body.
std::string NotModifiedHead(uint64_t utcFileTime);

}  // namespace server
