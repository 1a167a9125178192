// The request log: one line of plain text per request, for people and for
// line tools alike. The fields are separated by single blanks and the target,
// which may hold blanks itself, comes last:
//
//   2026-12-15 10:30:00 +0100 127.0.0.1:50123 GET 200 12ms 1234/5678 /llista?FITX=a b.dat
//
// date, time and UTC offset of the moment the connection was taken, peer,
// method, status, duration, body bytes sent/body bytes announced, target.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace server {

struct LocalTime {
  int year = 1970;
  int month = 1;  // 1 to 12
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int utcOffsetMinutes = 0;  // east of UTC positive
};

struct RequestLogEntry {
  LocalTime started;
  std::string peer;    // empty: the system could not tell
  std::string method;  // empty: no request line was understood
  std::string target;  // as received; the whole first line when it was not understood
  int status = 0;      // 0: no answer was sent
  int64_t durationMs = 0;
  uint64_t bodySent = 0;    // bytes of the body that left
  uint64_t bodyLength = 0;  // bytes of the body the answer announced and was to send
  // For the combined format: the request's version and fields, empty when
  // the head was not understood or had none.
  std::string version;
  std::string referer;
  std::string userAgent;
};

// The log's line formats: the server's own (above), or the combined log
// format that web log tools read:
//
//   127.0.0.1 - - [15/Dec/2026:10:30:00 +0100] "GET /llista HTTP/1.0" 200 1234 "-" "curl/7.88"
//
// where the bytes are those of the body that left, and a request that got no
// answer (cut off before its head was complete) shows 408.
enum class LogFormat { Farnolix, Combined };

// The format that a name of the command line names ("farnolix", "combined");
// false for another name.
bool FindLogFormat(const std::string& name, LogFormat& format);

// The local time of the moment, with the offset in force then.
LocalTime LocalTimeAt(std::time_t moment);

// Now, as the log's lines show times ("2026-12-15 10:30:00 +0100"), for the
// lines that are no request's.
std::string LogTimeNow();

// The first line of what a client sent (at most 200 bytes, without its line
// end): the target that the log shows for a request not understood.
std::string FirstLineOf(const std::string& received);

// The log line of a request, with its line end.
std::string RequestLogLine(const RequestLogEntry& entry);

// The line of a request in the combined log format, with its line end.
std::string CombinedLogLine(const RequestLogEntry& entry);

// The line of a request in the format given.
std::string LogLineIn(LogFormat format, const RequestLogEntry& entry);

}  // namespace server
