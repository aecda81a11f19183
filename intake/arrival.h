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

// The steady clock in seconds, the time base of `Arrival::monotonic`.
double monotonic_seconds();

} // namespace olvane
