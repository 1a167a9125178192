// Time conversions by the system's own functions. Its local time is UTC moved
// by the offset in force now, the same for every date.
#include "platform/file_time.h"

#include <windows.h>

namespace platform {

namespace {

FILETIME ToFileTime(uint64_t value) {
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(value);
  time.dwHighDateTime = static_cast<DWORD>(value >> 32);
  return time;
}

uint64_t FromFileTime(const FILETIME& time) {
  return static_cast<uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
}

// A calendar field must fit the system's 16-bit field unchanged.
bool FitsField(int value) {
  return value >= 0 && value <= 0xFFFF;
}

// An offset moves a time by less than a day; a larger move wrapped round.
bool MovedByLessThanADay(uint64_t from, uint64_t to) {
  constexpr uint64_t kDay = 86400ull * 10000000ull;
  return (to >= from ? to - from : from - to) < kDay;
}

}  // namespace

// The system adds its offset without looking at the range: a time outside what
// a file time can hold, before or after the move, is refused here.
bool UtcToLocalFileTime(uint64_t utc, uint64_t& local) {
  FILETIME in = ToFileTime(utc), out;
  if (utc > kLargestFileTime || !FileTimeToLocalFileTime(&in, &out)) return false;
  uint64_t moved = FromFileTime(out);
  if (moved > kLargestFileTime || !MovedByLessThanADay(utc, moved)) return false;
  local = moved;
  return true;
}

bool LocalToUtcFileTime(uint64_t local, uint64_t& utc) {
  FILETIME in = ToFileTime(local), out;
  if (local > kLargestFileTime || !LocalFileTimeToFileTime(&in, &out)) return false;
  uint64_t moved = FromFileTime(out);
  if (moved > kLargestFileTime || !MovedByLessThanADay(local, moved)) return false;
  utc = moved;
  return true;
}

bool FileTimeToCalendar(uint64_t fileTime, CalendarTime& calendar) {
  FILETIME in = ToFileTime(fileTime);
  SYSTEMTIME fields;
  if (!FileTimeToSystemTime(&in, &fields)) return false;
  calendar.year = fields.wYear;
  calendar.month = fields.wMonth;
  calendar.day = fields.wDay;
  calendar.hour = fields.wHour;
  calendar.minute = fields.wMinute;
  calendar.second = fields.wSecond;
  calendar.milliseconds = fields.wMilliseconds;
  return true;
}

bool CalendarToFileTime(const CalendarTime& calendar, uint64_t& fileTime) {
  const int values[] = {calendar.year,   calendar.month,  calendar.day,         calendar.hour,
                        calendar.minute, calendar.second, calendar.milliseconds};
  for (int value : values)
    if (!FitsField(value)) return false;
  SYSTEMTIME fields{};
  fields.wYear = static_cast<WORD>(calendar.year);
  fields.wMonth = static_cast<WORD>(calendar.month);
  fields.wDay = static_cast<WORD>(calendar.day);
  fields.wHour = static_cast<WORD>(calendar.hour);
  fields.wMinute = static_cast<WORD>(calendar.minute);
  fields.wSecond = static_cast<WORD>(calendar.second);
  fields.wMilliseconds = static_cast<WORD>(calendar.milliseconds);
  FILETIME out;
  SYSTEMTIME back;
  if (!SystemTimeToFileTime(&fields, &out) || !FileTimeToSystemTime(&out, &back)) return false;
  // Some implementations carry a day past the month's end into the next month
  // (29 February of a common year); such fields name no date.
  if (back.wYear != fields.wYear || back.wMonth != fields.wMonth || back.wDay != fields.wDay ||
      back.wHour != fields.wHour || back.wMinute != fields.wMinute ||
      back.wSecond != fields.wSecond || back.wMilliseconds != fields.wMilliseconds)
    return false;
  fileTime = FromFileTime(out);
  return true;
}

}  // namespace platform
