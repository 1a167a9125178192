// Time conversions between file times (100-nanosecond ticks since 1601-01-01)
// and calendar fields. Local time is UTC moved by the one offset in force when
// the program runs, for every date alike.
#pragma once

#include <cstdint>

namespace platform {

// File times count 100-nanosecond ticks from 1601-01-01 UTC; UTC instants (as
// signed releases give them) count whole seconds from 1970-01-01 UTC.
constexpr int64_t kFileTimeTicksPerSecond = 10000000;
constexpr int64_t kSecondsFrom1601To1970 = 11644473600;

// The UTC instant of a UTC file time, its fraction of a second dropped.
constexpr int64_t InstantOfFileTime(uint64_t fileTime) {
  return static_cast<int64_t>(fileTime / static_cast<uint64_t>(kFileTimeTicksPerSecond)) -
         kSecondsFrom1601To1970;
}

// The latest time that a file time can hold and a calendar conversion accepts:
// 30828-09-14 02:48:05.4775807.
constexpr uint64_t kLargestFileTime = 0x7FFFFFFFFFFFFFFFull;

struct CalendarTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int milliseconds = 0;
};

bool UtcToLocalFileTime(uint64_t utc, uint64_t& local);
bool LocalToUtcFileTime(uint64_t local, uint64_t& utc);
// False when the file time lies beyond what the calendar fields can hold.
bool FileTimeToCalendar(uint64_t fileTime, CalendarTime& calendar);
// False for fields that form no valid date and time.
bool CalendarToFileTime(const CalendarTime& calendar, uint64_t& fileTime);

}  // namespace platform
