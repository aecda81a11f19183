#include "platform/sleep_inhibitor.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

namespace olvane::platform {
namespace {

// logind answers at once; a bus that hangs must not hold up the start for long.
constexpr std::uint64_t INHIBIT_TIMEOUT_USEC = 2'000'000;

std::mutex lock_mutex;
// The lock lasts while this descriptor is open; logind lets go once it is closed.
int lock_fd = -1;
std::string problem;

std::string system_text(int negative_errno)
{
    return std::strerror(-negative_errno);
}

} // namespace

bool inhibit_sleep(std::string& error)
{
    const std::lock_guard<std::mutex> guard(lock_mutex);
    if (lock_fd >= 0)
        return true;
    sd_bus* bus = nullptr;
    int result = sd_bus_open_system(&bus);
    if (result < 0) {
        error = "the system bus cannot be reached: " + system_text(result);
        problem = error;
        return false;
    }
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error bus_error = SD_BUS_ERROR_NULL;
    result = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.login1", "/org/freedesktop/login1",
                                            "org.freedesktop.login1.Manager", "Inhibit");
    if (result >= 0)
        result = sd_bus_message_append(call, "ssss", "sleep", SLEEP_LOCK_WHO, SLEEP_LOCK_WHY, "block");
    if (result >= 0)
        result = sd_bus_call(bus, call, INHIBIT_TIMEOUT_USEC, &bus_error, &reply);
    int fd = -1;
    if (result >= 0)
        result = sd_bus_message_read(reply, "h", &fd);
    if (result >= 0) {
        // The reply owns fd and closes it with the message; the lock needs a descriptor of its own.
        lock_fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (lock_fd < 0)
            result = -errno;
    }
    if (result < 0) {
        if (sd_bus_error_is_set(&bus_error))
            error =
                std::string("the login manager refused: ") + (bus_error.message ? bus_error.message : bus_error.name);
        else
            error = "the login manager cannot be asked: " + system_text(result);
    }
    sd_bus_error_free(&bus_error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    sd_bus_flush_close_unref(bus);
    problem = lock_fd >= 0 ? std::string() : error;
    return lock_fd >= 0;
}

void allow_sleep()
{
    const std::lock_guard<std::mutex> guard(lock_mutex);
    if (lock_fd < 0)
        return;
    ::close(lock_fd);
    lock_fd = -1;
}

bool sleep_inhibited()
{
    const std::lock_guard<std::mutex> guard(lock_mutex);
    return lock_fd >= 0;
}

std::string sleep_lock_problem()
{
    const std::lock_guard<std::mutex> guard(lock_mutex);
    return problem;
}

} // namespace olvane::platform
