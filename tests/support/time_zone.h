// The time zone of the tests that convert between UTC and local time: Central
// European time, one hour east of UTC, two from the last Sunday of March to the
// last Sunday of October (both at 01:00 UTC). A zone with daylight saving shows
// whether one offset really is used for every date.
#pragma once

constexpr const char* kTestTimeZone = "CET-1CEST,M3.5.0,M10.5.0/3";

// Puts the zone in force for this test program; call it before the program's
// first time conversion (from a static initialiser). A Windows program takes
// its zone from TZ when its process starts, so the test runner sets TZ to the
// same zone in the environment of these programs (tests/CMakeLists.txt).
bool UseTestTimeZone();
