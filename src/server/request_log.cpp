#include "server/request_log.h"

#include <cstdio>
#include <cstdlib>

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
  time.utcOffsetMinutes = static_cast<int>(local.tm_gmtoff / 60);
  return time;
}

std::string EscapeForLog(const std::string& bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string shown;
  shown.reserve(bytes.size());
  for (char c : bytes) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F || byte == '\\') {
      shown += "\\x";
      shown += kHex[byte >> 4];
      shown += kHex[byte & 15];
    } else {
      shown += c;
    }
  }
  return shown;
}

namespace {

std::string TimeText(const LocalTime& time) {
  int offset = std::abs(time.utcOffsetMinutes);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d %c%02d%02d", time.year,
                time.month, time.day, time.hour, time.minute, time.second,
                time.utcOffsetMinutes < 0 ? '-' : '+', offset / 60, offset % 60);
  return text;
}

// A field that is never empty, so that the blanks keep counting the fields.
std::string Field(const std::string& text) {
  return text.empty() ? "-" : EscapeForLog(text);
}

}  // namespace

std::string RequestLogLine(const RequestLogEntry& entry) {
  bool answered = entry.status != 0;
  std::string line = TimeText(entry.started);
  line += " " + Field(entry.peer);
  line += " " + Field(entry.method);
  line += " " + (answered ? std::to_string(entry.status) : "-");
  line += " " + std::to_string(entry.durationMs) + "ms";
  line += " " + (answered ? std::to_string(entry.bodySent) + "/" + std::to_string(entry.bodyLength)
                          : "-");
  line += " " + EscapeForLog(entry.target);
  return line + "\n";
}
