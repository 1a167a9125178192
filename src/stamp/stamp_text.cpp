#include "stamp/stamp_text.h"

#include <chrono>
#include <string_view>

#include "platform/file_time.h"
#include "text/numeric.h"

namespace stamp {

// Local time here is UTC moved by the one offset in force while the program
// runs, for every date and in both directions, so a stamp that a file is given
// always reads back unchanged, whatever season its date lies in.

namespace {

void AppendDigits(std::string& text, int value, int width) {
  std::string digits = std::to_string(value);
  if (digits.size() < static_cast<size_t>(width)) text.append(width - digits.size(), '0');
  text += digits;
}

// The group of the stamp at these character positions (from 0), as a number:
// a group that reaches past the end holds what exists; an empty group gives 0.
// The calendar's fields are 16 bits wide, so only the low 16 bits count.
int StampField(const std::string& stamp, size_t first, size_t length) {
  std::string_view group =
      first < stamp.size() ? std::string_view(stamp).substr(first, length) : std::string_view();
  return text::LowUint16(text::NumericValue(group));
}

// File times count 100-nanosecond ticks from 1601-01-01, instants seconds
// from 1970-01-01.
using platform::kSecondsFrom1601To1970;
constexpr int64_t kTicksPerSecond = platform::kFileTimeTicksPerSecond;

}  // namespace

std::string FileTimeToStamp(uint64_t utcFileTime) {
  uint64_t local = 0;
  if (!platform::UtcToLocalFileTime(utcFileTime, local)) return "";
  platform::CalendarTime time;
  if (!platform::FileTimeToCalendar(local, time)) return "";
  // Milliseconds are cut off, never rounded into the seconds.
  std::string stamp;
  AppendDigits(stamp, time.year, 4);
  AppendDigits(stamp, time.month, 2);
  AppendDigits(stamp, time.day, 2);
  AppendDigits(stamp, time.hour, 2);
  AppendDigits(stamp, time.minute, 2);
  AppendDigits(stamp, time.second, 2);
  return stamp;
}

bool StampToFileTime(const std::string& text, uint64_t& utcFileTime) {
  platform::CalendarTime time;
  time.year = StampField(text, 0, 4);
  time.month = StampField(text, 4, 2);
  time.day = StampField(text, 6, 2);
  time.hour = StampField(text, 8, 2);
  time.minute = StampField(text, 10, 2);
  time.second = StampField(text, 12, 2);
  uint64_t local = 0;
  return platform::CalendarToFileTime(time, local) &&
         platform::LocalToUtcFileTime(local, utcFileTime);
}

bool InstantToFileTime(int64_t instant, uint64_t& utcFileTime) {
  if (instant < -kSecondsFrom1601To1970 || static_cast<uint64_t>(instant + kSecondsFrom1601To1970) >
                                               platform::kLargestFileTime / kTicksPerSecond)
    return false;
  utcFileTime = static_cast<uint64_t>(instant + kSecondsFrom1601To1970) * kTicksPerSecond;
  return true;
}

int64_t UtcNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace stamp
