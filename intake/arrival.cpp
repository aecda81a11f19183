#include "intake/arrival.h"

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

} // namespace olvane
