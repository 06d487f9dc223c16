// The time-rotation deadline: the next interval boundary on the local
// standard-time clock, counted from 1970-01-01 00:00 local.
#include <cstdint>
#include <ctime>

#include "writer/writer.h"

namespace zel_writer {

int32_t rotation_deadline(time_t ct, int32_t interval) {
    if (interval <= 0) return 0;
    // The zone's offset east of UTC: UTC broken down, read back as local
    // time.  gmtime leaves tm_isdst 0, so in a zone with daylight saving
    // this is the standard-time offset all year round.
    struct tm utc;
    if (gmtime_r(&ct, &utc) == nullptr) return 0;
    utc.tm_isdst = 0;
    const int64_t dt = static_cast<int64_t>(mktime(&utc));
    const int64_t d = static_cast<int64_t>(ct) - dt;
    const int64_t q = (static_cast<int64_t>(ct) + d) / interval;
    // Deadlines past 2038-01-19 03:14:07 UTC do not fit the 32-bit field.
    return static_cast<int32_t>(static_cast<int64_t>(interval) * (q + 1) - d);
}

} // namespace zel_writer
