#include "intake/arrival.h"

#include <chrono>

namespace olvane {

Arrival Arrival::now()
{
    using namespace std::chrono;
    return Arrival{duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count(),
                   duration<double>(steady_clock::now().time_since_epoch()).count()};
}

} // namespace olvane
