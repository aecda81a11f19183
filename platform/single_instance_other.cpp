/*
 * Makes no mutex: the guard grants the run, and the error query answers 0 whatever the name.
 */
#include "platform/single_instance.h"

namespace olvane {

bool acquire_single_instance()
{
    return true;
}

unsigned long create_instance_mutex_last_error(const wchar_t*)
{
    return 0;
}

} // namespace olvane
