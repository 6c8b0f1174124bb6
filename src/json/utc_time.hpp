#pragma once

#include <chrono>
#include <string>

namespace pellora::json {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// RFC 3339 in UTC with "Z", e.g. "2024-05-01T12:30:05.250Z": the fraction has 3, 6 or 9 digits,
// the shortest that is exact, and is left out when the time falls on a whole second.
std::string format_rfc3339(UtcTime time);

}  // namespace pellora::json
