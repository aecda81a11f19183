/*
 * Reads the steady and wall clocks, and turns a wall-clock stamp into a time on both.
 */
#include "intake/arrival.h"

#include <algorithm>
#include <chrono>

namespace olvane {

double monotonic_seconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

Arrival Arrival::now()
{
    using namespace std::chrono;
    return Arrival{duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count(), monotonic_seconds()};
}

ClockReading ClockReading::now()
{
    using namespace std::chrono;
    return ClockReading{duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count(),
                        monotonic_seconds()};
}

Arrival arrival_from_stamp(qint64 stamp_wall_ns, const ClockReading& now)
{
    const qint64 stamp = std::min(stamp_wall_ns, now.wall_ns);
    // Subtracted as integers first, since a double cannot hold nanoseconds since the epoch
    // exactly. A stamp 250 ms before a now.monotonic of 100.0 gives 99.75.
    const double age_seconds = static_cast<double>(now.wall_ns - stamp) / 1e9;
    return Arrival{stamp / 1000000, now.monotonic - age_seconds};
}

} // namespace olvane
