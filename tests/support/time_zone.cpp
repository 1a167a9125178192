/*
 * Sets TZ from a static string putenv keeps, then calls tzset.
 */
#include "support/time_zone.h"

#include <cstdlib>
#include <ctime>
#include <string>

bool UseTestTimeZone() {
  static std::string variable = std::string("TZ=") + kTestTimeZone;
  putenv(variable.data());
  tzset();
  return true;
}
