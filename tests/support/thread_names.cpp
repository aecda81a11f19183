/*
 * Walks the kernel's per-thread directories of this process and counts those whose comm file's
 * first line equals the given name exactly.
 */
#include "tests/support/thread_names.h"

#include <filesystem>
#include <fstream>

namespace olvane::testing {

int threads_named(const std::string& name)
{
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name)
            ++count;
    }
    return count;
}

} // namespace olvane::testing
