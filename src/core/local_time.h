#pragma once
// The machine's local time as the logs and the journal write it, with its offset from UTC.

#include <ctime>
#include <string>

namespace vemora {

// Seconds east of UTC of the local time `local`, whose UTC form is `utc`.
long utcOffsetSeconds(const std::tm& local, const std::tm& utc);

// "2026-12-18T09:30:12+03:00": the local time of `when` with its offset.
std::string localTimeWithOffset(std::time_t when);

}  // namespace vemora
