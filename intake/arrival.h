#pragma once

#include <QtGlobal>

namespace olvane {

// When a payload arrived at the socket. Everything later (the event's received_at, the duplicate window)
// uses these, so a backlog in the intake changes neither what is shown nor what counts as a repeat.
struct Arrival
{
    qint64 wall_ms = 0;     // wall clock, milliseconds since the epoch
    double monotonic = 0.0; // steady clock, seconds

    static Arrival now();
};

// Both clocks read together, to place an earlier wall-clock time on the steady clock.
struct ClockReading
{
    qint64 wall_ns = 0;
    double monotonic = 0.0;

    static ClockReading now();
};

// The arrival of a datagram the kernel stamped at `stamp_wall_ns` (wall clock): received_at is the stamp,
// and the steady time lies as far before `now` as the stamp does. A stamp ahead of `now` (the wall clock
// was set back since) counts as now.
Arrival arrival_from_stamp(qint64 stamp_wall_ns, const ClockReading& now);

// The steady clock in seconds, the time base of `Arrival::monotonic`.
double monotonic_seconds();

} // namespace olvane
