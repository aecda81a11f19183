#include "platform/sleep_inhibitor.h"

#include "platform/os_thread_name.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace olvane::platform {
namespace {

// logind answers at once; a bus that hangs must not hold the asking thread for long.
constexpr std::uint64_t INHIBIT_TIMEOUT_USEC = 250'000;

// One per keep_sleep_locked; allow_sleep stops it through its pipe, which only the keeper closes.
struct Keeper
{
    int wake_read = -1;
    int wake_write = -1;
    bool stopped = false;
};

std::mutex lock_mutex;
// The lock lasts while this descriptor is open; logind lets go once it is closed.
int lock_fd = -1;
std::string problem;
std::shared_ptr<Keeper> keeper;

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
    sd_bus_error bus_error{}; // SD_BUS_ERROR_NULL, which is a C compound literal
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
    if (keeper) {
        keeper->stopped = true;
        const char byte = 0;
        [[maybe_unused]] const ssize_t written = ::write(keeper->wake_write, &byte, 1);
        keeper.reset();
    }
    if (lock_fd < 0)
        return;
    ::close(lock_fd);
    lock_fd = -1;
}

namespace {

// Waits until the keeper is stopped (true), the held lock is let go by the other side, or timeout_ms passes.
bool wait_for_keeper(const Keeper& self, int held_fd, int timeout_ms)
{
    pollfd fds[2] = {{self.wake_read, POLLIN, 0}, {held_fd, 0, 0}};
    const nfds_t count = held_fd >= 0 ? 2 : 1;
    while (::poll(fds, count, held_fd >= 0 ? -1 : timeout_ms) < 0 && errno == EINTR) {
    }
    return (fds[0].revents & POLLIN) != 0;
}

void keep_locked(const std::shared_ptr<Keeper>& self, const SleepLockReport& report, int retry_ms)
{
    set_os_thread_name("sleep_lock");
    bool reported = false;
    bool was_held = false;
    std::string last_reason;
    for (;;) {
        std::string error;
        const bool held = inhibit_sleep(error);
        int held_fd = -1;
        {
            const std::lock_guard<std::mutex> guard(lock_mutex);
            if (self->stopped) {
                // allow_sleep came while the request was under way: let go of what it got.
                if (held && lock_fd >= 0 && !keeper) {
                    ::close(lock_fd);
                    lock_fd = -1;
                }
                break;
            }
            held_fd = held ? lock_fd : -1;
        }
        if (report && (!reported || held != was_held || (!held && error != last_reason)))
            report(held, held ? std::string() : error);
        reported = true;
        was_held = held;
        last_reason = held ? std::string() : error;
        if (wait_for_keeper(*self, held_fd, retry_ms))
            break;
        if (held_fd < 0)
            continue;
        // The write end reports an error once logind's read end is gone: say so, then ask again at once.
        {
            const std::lock_guard<std::mutex> guard(lock_mutex);
            if (self->stopped)
                break;
            if (lock_fd == held_fd) {
                ::close(lock_fd);
                lock_fd = -1;
            }
            problem = "the login manager let go of the lock";
            last_reason = problem;
        }
        was_held = false;
        if (report)
            report(false, last_reason);
    }
    ::close(self->wake_read);
    ::close(self->wake_write);
}

} // namespace

void keep_sleep_locked(SleepLockReport report, int retry_ms)
{
    auto self = std::make_shared<Keeper>();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        // Without a pipe nothing could stop a keeper: ask once, here.
        std::string error;
        const bool held = inhibit_sleep(error);
        if (report)
            report(held, error);
        return;
    }
    self->wake_read = fds[0];
    self->wake_write = fds[1];
    bool first = false;
    {
        const std::lock_guard<std::mutex> guard(lock_mutex);
        first = !keeper;
        if (first)
            keeper = self;
    }
    if (!first) { // one keeper at a time
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    std::thread([self, report = std::move(report), retry_ms] { keep_locked(self, report, retry_ms); }).detach();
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
