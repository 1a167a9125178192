// The stamps' text and the UTC instants of signed releases, converted without
// any file: instants at the ends of what a file time holds, and stamps that
// read back whole, with one offset for every date.
#include "stamp/stamp_text.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/file_time.h"
#include "support/time_zone.h"

namespace stamp {
namespace {

[[maybe_unused]] const bool kZoneSet = UseTestTimeZone();

constexpr uint64_t kTicks = platform::kFileTimeTicksPerSecond;
constexpr int64_t kEpoch = platform::kSecondsFrom1601To1970;

TEST(InstantToFileTime, TakesExactlyWhatAFileTimeHolds) {
  constexpr int64_t kLatest = static_cast<int64_t>(platform::kLargestFileTime / kTicks) - kEpoch;
  struct Case {
    int64_t instant;
    bool taken;
    uint64_t fileTime;
  };
  for (const Case& c : {
           Case{0, true, static_cast<uint64_t>(kEpoch) * kTicks},
           Case{-kEpoch, true, 0},  // 1601-01-01 00:00 UTC
           Case{-kEpoch - 1, false, 0},
           Case{1704450600, true, 133489242000000000ull},  // 2024-01-05 10:30 UTC
           Case{kLatest, true, static_cast<uint64_t>(kLatest + kEpoch) * kTicks},
           Case{kLatest + 1, false, 0},
           Case{INT64_MIN, false, 0},
           Case{INT64_MAX - kEpoch, false, 0},
       }) {
    uint64_t fileTime = 7;
    EXPECT_EQ(InstantToFileTime(c.instant, fileTime), c.taken) << c.instant;
    EXPECT_EQ(fileTime, c.taken ? c.fileTime : 7) << c.instant;
    if (c.taken) {
      EXPECT_EQ(platform::InstantOfFileTime(fileTime), c.instant);
    }
  }
}

TEST(StampText, ReadsBackWithOneOffsetForEveryDate) {
  // Before and after the night that summer time starts, 2 hours apart on the
  // clock: 2 hours apart in UTC as well, since one offset holds for both.
  uint64_t before = 0, after = 0;
  ASSERT_TRUE(StampToFileTime("20260329013000", before));
  ASSERT_TRUE(StampToFileTime("20260329033000", after));
  EXPECT_EQ(after - before, 2 * 3600 * kTicks);
  for (const char* text :
       {"20260329013000", "19500615000001", "16010102000000", "22001231235959"}) {
    uint64_t fileTime = 0;
    ASSERT_TRUE(StampToFileTime(text, fileTime)) << text;
    EXPECT_EQ(FileTimeToStamp(fileTime), text);
    // The fraction of a second is cut off, never rounded up.
    EXPECT_EQ(FileTimeToStamp(fileTime + kTicks - 1), text);
  }
  EXPECT_EQ(FileTimeToStamp(platform::kLargestFileTime + 1), "");
  EXPECT_EQ(FileTimeToStamp(UINT64_MAX), "");
}

}  // namespace
}  // namespace stamp
