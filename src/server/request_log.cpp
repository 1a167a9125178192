/*
 * Builds the request log's lines, either in the server's own format or in the combined format,
 * from a RequestLogEntry, and turns moments into local times for them. Each builder joins its
 * fields with single blanks, passes the bytes that came from clients through EscapeBytes, and ends
 * the line with a newline. TimeText is declared ahead because LogTimeNow uses it before it is
 * defined.
 */
#include "server/request_log.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "server/escaped_bytes.h"

namespace server {

// Uses the zone in force through TZ. When localtime_r fails, the defaults come back: 1970-01-01
// 00:00:00 +0000.
LocalTime LocalTimeAt(std::time_t moment) {
  std::tm local{};
  LocalTime time;
  if (localtime_r(&moment, &local) == nullptr) return time;
  time.year = local.tm_year + 1900;
  time.month = local.tm_mon + 1;
  time.day = local.tm_mday;
  time.hour = local.tm_hour;
  time.minute = local.tm_min;
  time.second = local.tm_sec;
  // tm_gmtoff is in seconds east of UTC, so 3600 becomes 60.
  time.utcOffsetMinutes = static_cast<int>(local.tm_gmtoff / 60);
  return time;
}

namespace {

std::string TimeText(const LocalTime& time);

}  // namespace

std::string LogTimeNow() {
  return TimeText(LocalTimeAt(std::time(nullptr)));
}

std::string FirstLineOf(const std::string& received) {
  // Stops at the first newline or at 200 bytes. When there is no newline, npos makes std::min pick
  // 200.
  std::string line = received.substr(0, std::min(received.find('\n'), size_t{200}));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

namespace {

std::string TimeText(const LocalTime& time) {
  // The sign is printed separately, so -330 prints as "-0530".
  int offset = std::abs(time.utcOffsetMinutes);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d %c%02d%02d", time.year,
                time.month, time.day, time.hour, time.minute, time.second,
                time.utcOffsetMinutes < 0 ? '-' : '+', offset / 60, offset % 60);
  return text;
}

// A field that is never empty, so that the blanks keep counting the fields.
std::string Field(const std::string& text) {
  // Used for the peer and the method. The target is escaped without it and stays last, so its
  // blanks never shift the fields before it.
  return text.empty() ? "-" : EscapeBytes(text);
}

}  // namespace

std::string RequestLogLine(const RequestLogEntry& entry) {
  // With no answer, the status and byte fields show "-".
  bool answered = entry.status != 0;
  std::string line = TimeText(entry.started);
  line += " " + Field(entry.peer);
  line += " " + Field(entry.method);
  line += " " + (answered ? std::to_string(entry.status) : "-");
  line += " " + std::to_string(entry.durationMs) + "ms";
  line += " " + (answered ? std::to_string(entry.bodySent) + "/" + std::to_string(entry.bodyLength)
                          : "-");
  line += " " + EscapeBytes(entry.target);
  return line + "\n";
}

namespace {

// The client's address without its port, and an IPv6 address without its
// brackets, as the combined format shows hosts.
std::string PeerHost(const std::string& peer) {
  if (peer.empty()) return "-";
  if (peer.front() == '[') {
    size_t close = peer.find(']');
    // "[::1]:8080" gives "::1". Without a closing bracket, the peer is kept unchanged.
    return close == std::string::npos ? peer : peer.substr(1, close - 1);
  }
  return peer.substr(0, peer.rfind(':'));
}

// A quoted field of the combined format; the escapes keep its quotes whole.
std::string Quoted(const std::string& text) {
  if (text.empty()) return "\"-\"";
  return "\"" + EscapeBytes(text) + "\"";
}

std::string CombinedTime(const LocalTime& time) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int offset = std::abs(time.utcOffsetMinutes);
  char text[64];
  // The month is expected to be 1 to 12, as LocalTime holds it.
  std::snprintf(text, sizeof text, "[%02d/%s/%04d:%02d:%02d:%02d %c%02d%02d]", time.day,
                kMonths[(time.month - 1) % 12], time.year, time.hour, time.minute, time.second,
                time.utcOffsetMinutes < 0 ? '-' : '+', offset / 60, offset % 60);
  return text;
}

}  // namespace

bool FindLogFormat(const std::string& name, LogFormat& format) {
  if (name == "farnolix") {
    format = LogFormat::Farnolix;
    return true;
  }
  if (name == "combined") {
    format = LogFormat::Combined;
    return true;
  }
  return false;
}

std::string CombinedLogLine(const RequestLogEntry& entry) {
  // The request line as it came; a line that was not understood as it was.
  std::string request = entry.target;
  // Without a method, the request shows only the target, which for a line not understood is the
  // whole first line.
  if (!entry.method.empty()) request = entry.method + " " + entry.target;
  if (!entry.method.empty() && !entry.version.empty()) request += " " + entry.version;
  std::string line =
      PeerHost(entry.peer) + " - - " + CombinedTime(entry.started) + " " + Quoted(request) + " ";
  line += entry.status != 0 ? std::to_string(entry.status) : "408";
  // A 304, a HEAD, or an answer cut off before any body byte shows "-", not 0.
  bool bodyLeft = entry.status != 0 && entry.bodySent != 0;
  line += " " + (bodyLeft ? std::to_string(entry.bodySent) : std::string("-"));
  line += " " + Quoted(entry.referer) + " " + Quoted(entry.userAgent);
  return line + "\n";
}

std::string LogLineIn(LogFormat format, const RequestLogEntry& entry) {
  // Any format other than Combined gets the server's own line.
  return format == LogFormat::Combined ? CombinedLogLine(entry) : RequestLogLine(entry);
}

}  // namespace server
