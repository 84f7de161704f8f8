/*
 * Formats a moment as local time with its UTC offset, found by comparing the local and UTC
 * calendar fields of that same moment.
 */
#include "core/local_time.h"

#include <cstdlib>

#include <fmt/chrono.h>

namespace vemora {

long utcOffsetSeconds(const std::tm& local, const std::tm& utc) {
  // The day of the year restarts at New Year, so differing years count as one day: local 1 January
  // 01:00 against UTC 31 December 23:00 gives 86400 - 22 * 3600 = 7200.
  int days = local.tm_year != utc.tm_year ? (local.tm_year > utc.tm_year ? 1 : -1) : local.tm_yday - utc.tm_yday;
  return days * 86400L + (local.tm_hour - utc.tm_hour) * 3600L + (local.tm_min - utc.tm_min) * 60L +
         (local.tm_sec - utc.tm_sec);
}

std::string localTimeWithOffset(std::time_t when) {
  std::tm local = fmt::localtime(when);
  long offset = utcOffsetSeconds(local, fmt::gmtime(when));
  // The sign is printed separately: -12600 seconds gives 210 minutes, then "-03:30".
  long minutes = std::labs(offset) / 60;
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}{}{:02d}:{:02d}", local, offset < 0 ? '-' : '+', minutes / 60,
                     minutes % 60);
}

}  // namespace vemora
