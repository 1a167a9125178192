#include "platform/file_time.h"

#include <ctime>

namespace platform {

namespace {

constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kTicksPerDay = kTicksPerSecond * 86400;

// The offset from UTC in force now, in seconds east; one value for every date.
int64_t CurrentOffsetSeconds() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_gmtoff;
}

bool IsLeap(int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int64_t year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Days from 1601-01-01 to the date (proleptic Gregorian calendar).
int64_t DaysFrom1601(int64_t year, int month, int day) {
  int64_t y = year - 1601;
  int64_t days = y * 365 + y / 4 - y / 100 + y / 400;
  for (int m = 1; m < month; ++m) days += DaysInMonth(year, m);
  return days + day - 1;
}

// Moves a file time by the offset; false when the time, or the time it moves
// to, lies outside what a file time can hold. The range is checked before the
// offset is added, so nothing overflows.
bool Shift(uint64_t time, int64_t offsetSeconds, uint64_t& shifted) {
  if (time > kLargestFileTime) return false;
  int64_t value = static_cast<int64_t>(time);
  int64_t ticks = offsetSeconds * kTicksPerSecond;  // an offset is less than a day
  if (ticks > 0 ? value > INT64_MAX - ticks : value < -ticks) return false;
  shifted = static_cast<uint64_t>(value + ticks);
  return true;
}

}  // namespace

bool UtcToLocalFileTime(uint64_t utc, uint64_t& local) {
  return Shift(utc, CurrentOffsetSeconds(), local);
}

bool LocalToUtcFileTime(uint64_t local, uint64_t& utc) {
  return Shift(local, -CurrentOffsetSeconds(), utc);
}

bool FileTimeToCalendar(uint64_t fileTime, CalendarTime& calendar) {
  if (fileTime > kLargestFileTime) return false;
  int64_t days = static_cast<int64_t>(fileTime) / kTicksPerDay;
  int64_t ticks = static_cast<int64_t>(fileTime) % kTicksPerDay;
  // 146097 days make 400 Gregorian years.
  int64_t year = 1601 + 400 * (days / 146097);
  days %= 146097;
  while (days >= (IsLeap(year) ? 366 : 365)) days -= IsLeap(year++) ? 366 : 365;
  int month = 1;
  while (days >= DaysInMonth(year, month)) days -= DaysInMonth(year, month++);
  calendar.year = static_cast<int>(year);
  calendar.month = month;
  calendar.day = static_cast<int>(days) + 1;
  calendar.hour = static_cast<int>(ticks / (kTicksPerSecond * 3600));
  calendar.minute = static_cast<int>(ticks / (kTicksPerSecond * 60) % 60);
  calendar.second = static_cast<int>(ticks / kTicksPerSecond % 60);
  calendar.milliseconds = static_cast<int>(ticks / 10000 % 1000);
  return true;
}

bool CalendarToFileTime(const CalendarTime& c, uint64_t& fileTime) {
  if (c.year < 1601 || c.year > 30827 || c.month < 1 || c.month > 12 || c.day < 1 ||
      c.day > DaysInMonth(c.year, c.month) || c.hour < 0 || c.hour > 23 || c.minute < 0 ||
      c.minute > 59 || c.second < 0 || c.second > 59 || c.milliseconds < 0 || c.milliseconds > 999)
    return false;
  int64_t seconds =
      DaysFrom1601(c.year, c.month, c.day) * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
  fileTime = static_cast<uint64_t>(seconds * kTicksPerSecond + c.milliseconds * 10000);
  return true;
}

}  // namespace platform
