/*
 * Queues requests from its callers and lets one detached thread carry them to the notification
 * server over sd-bus. The public methods lock the shared state, append a request and write a byte
 * into a pipe; the thread sleeps in poll on that pipe and the bus socket together. A token moves
 * from the queue into a map of unanswered calls and, once the server answers, into a map keyed by
 * the server's id, by which clicks and withdrawals are matched. Both sides own the shared state,
 * so the thread can outlive the object that started it.
 */
#include "platform/desktop_notifications.h"

#include "platform/os_thread_name.h"

#include <systemd/sd-bus.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace olvane::platform {

bool desktop_notifications_built()
{
    return true;
}

namespace {

constexpr const char* SERVICE = "org.freedesktop.Notifications";
constexpr const char* PATH = "/org/freedesktop/Notifications";
constexpr const char* INTERFACE = "org.freedesktop.Notifications";
// A server that takes longer than this is taken to have failed.
constexpr std::uint64_t CALL_TIMEOUT_USEC = 5'000'000;
constexpr unsigned char URGENCY_CRITICAL = 2;

// sd-bus reports a failure as a negated errno value, which strerror needs positive again.
std::string system_text(int negative_errno)
{
    return std::strerror(-negative_errno);
}

// Servers that read markup in the body would take a caller's "<" for a tag.
std::string plain_body(const std::string& text)
{
    std::string escaped;
    escaped.reserve(text.size());
    // Each input character is looked at once, so the & that begins an added entity is not escaped
    // again.
    for (const char c : text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

// The session bus as the desktop gives it: the address in the environment, else the user's bus socket.
// Read with getenv, which secure-execution mode (a binary with a capability) leaves alone.
std::string session_bus_address()
{
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && address[0] != '\0')
        return address;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] == '\0')
        return std::string();
    std::string address = "unix:path=";
    static const char hex[] = "0123456789abcdef";
    // Other bytes are written as % and two hex digits, as D-Bus addresses require: a space, 0x20,
    // becomes %20. /run/user/1000 passes unchanged and gives unix:path=/run/user/1000/bus.
    for (const char* c = runtime; *c != '\0'; ++c) {
        const auto byte = static_cast<unsigned char>(*c);
        if (std::isalnum(byte) || std::strchr("-_/.\\", byte) != nullptr) {
            address += *c;
        } else {
            address += '%';
            address += hex[byte >> 4];
            address += hex[byte & 15];
        }
    }
    return address + "/bus";
}

struct Request
{
    bool withdraw = false;
    std::uint64_t token = 0;
    std::string summary;
    std::string body;
};

} // namespace

// The mutex guards the queue, the token counter and the two flags. The events are set before a
// thread exists and not changed afterwards, so they are read without the lock. The pipe ends are
// set before started becomes true, and the thread closes them after its run.
struct DesktopNotifications::Shared
{
    Events events;
    std::mutex mutex;
    std::deque<Request> requests;
    std::uint64_t next_token = 1;
    bool started = false;
    bool stopped = false;
    int wake_read = -1;
    int wake_write = -1;
};

namespace {

// Lives on the bus thread only.
class Worker
{
public:
    explicit Worker(std::shared_ptr<DesktopNotifications::Shared> shared) : shared_(std::move(shared)) {}
    ~Worker() { drop_bus(); }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Each round takes the whole queue in one swap, so callers are not held up while the bus work
    // runs. The stop flag is read under the same lock: nothing is queued once the destructor has
    // set it, so the batch taken with it is the last and is still handled before the thread ends.
    void run()
    {
        set_os_thread_name("notifications");
        for (;;) {
            std::deque<Request> requests;
            bool stopped = false;
            {
                const std::lock_guard<std::mutex> guard(shared_->mutex);
                requests.swap(shared_->requests);
                stopped = shared_->stopped;
            }
            for (Request& request : requests)
                handle(request);
            if (bus_ != nullptr) {
                int result = 0;
                // Repeated until nothing is left: sd-bus may have read several messages into its
                // own buffer, and poll on the socket would not wake for those.
                while ((result = sd_bus_process(bus_, nullptr)) > 0) {
                }
                if (result < 0)
                    drop_bus();
            }
            if (stopped) {
                if (bus_ != nullptr)
                    sd_bus_flush(bus_);
                return;
            }
            wait();
        }
    }

private:
    void wait()
    {
        pollfd fds[2] = {{shared_->wake_read, POLLIN, 0}, {-1, 0, 0}};
        int timeout_ms = -1;
        if (bus_ != nullptr) {
            fds[1].fd = sd_bus_get_fd(bus_);
            const int events = sd_bus_get_events(bus_);
            fds[1].events = static_cast<short>(events > 0 ? events : POLLIN);
            std::uint64_t until = 0;
            // The deadline is an absolute CLOCK_MONOTONIC time in microseconds, while poll wants
            // milliseconds from now. It is rounded up: 1,500 microseconds left give (1500 + 999) /
            // 1000 = 2 ms, where 1 ms would wake the thread too early. A deadline already past
            // gives 0.
            if (sd_bus_get_timeout(bus_, &until) > 0 && until != UINT64_MAX) {
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                const std::uint64_t now_usec =
                    std::uint64_t(now.tv_sec) * 1'000'000 + std::uint64_t(now.tv_nsec) / 1000;
                timeout_ms = until > now_usec ? int((until - now_usec + 999) / 1000) : 0;
            }
        }
        while (::poll(fds, fds[1].fd >= 0 ? 2 : 1, timeout_ms) < 0 && errno == EINTR) {
        }
        if ((fds[0].revents & POLLIN) != 0) {
            char drain[64];
            // Takes up to 64 wake bytes; any left over just cause another round. The pipe is
            // emptied before the queue is taken, so a request added in between writes a new byte
            // and is not missed.
            [[maybe_unused]] const ssize_t n = ::read(shared_->wake_read, drain, sizeof drain);
        }
    }

    void tell(std::uint64_t token, const std::string& error)
    {
        if (shared_->events.outcome)
            shared_->events.outcome(token, error);
    }

    bool connect(std::string& error)
    {
        if (bus_ != nullptr)
            return true;
        const std::string address = session_bus_address();
        if (address.empty()) {
            error = "no session bus is given (DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR)";
            return false;
        }
        int result = sd_bus_new(&bus_);
        if (result >= 0)
            result = sd_bus_set_address(bus_, address.c_str());
        if (result >= 0)
            result = sd_bus_set_bus_client(bus_, 1);
        if (result >= 0)
            result = sd_bus_start(bus_);
        // Neither the start nor the match requests wait for the bus; sd_bus_process completes them
        // later, so a slow bus does not hold the thread here.
        if (result >= 0)
            result = sd_bus_match_signal_async(bus_, nullptr, nullptr, PATH, INTERFACE, "ActionInvoked",
                                               &Worker::on_action, nullptr, this);
        if (result >= 0)
            result = sd_bus_match_signal_async(bus_, nullptr, nullptr, PATH, INTERFACE, "NotificationClosed",
                                               &Worker::on_closed, nullptr, this);
        if (result < 0) {
            error = "the session bus cannot be reached: " + system_text(result);
            drop_bus();
            return false;
        }
        return true;
    }

    // Safe to call without a bus, as the maps are then empty: entries are added only on a live
    // connection and cleared with it. withdraw relies on this when it uses bus_ unchecked.
    void drop_bus()
    {
        if (bus_ != nullptr)
            sd_bus_flush_close_unref(bus_);
        bus_ = nullptr;
        // What the old connection showed is out of reach, and its answers never come.
        for (const auto& [cookie, token] : waiting_)
            tell(token, "the session bus closed before the notification server answered");
        waiting_.clear();
        shown_.clear();
        withdrawn_early_.clear();
    }

    void handle(const Request& request)
    {
        if (request.withdraw) {
            withdraw(request.token);
            return;
        }
        std::string error;
        if (!connect(error)) {
            tell(request.token, error);
            return;
        }
        // The arguments must be appended in the order of Notify's signature. Each step runs only
        // while result is not negative, so the first failure is the one reported.
        sd_bus_message* call = nullptr;
        int result = sd_bus_message_new_method_call(bus_, &call, SERVICE, PATH, INTERFACE, "Notify");
        if (result >= 0)
            result = sd_bus_message_append(call, "susss", "Olvane", 0U, "olvane", request.summary.c_str(),
                                           plain_body(request.body).c_str());
        // Actions go as pairs of key and label, hence two strings for one action; on_action looks
        // for the same key.
        if (result >= 0)
            result = sd_bus_message_append(call, "as", 2, "default", "Show alert");
        if (result >= 0)
            result = sd_bus_message_append(call, "a{sv}", 2, "urgency", "y", URGENCY_CRITICAL, "desktop-entry", "s",
                                           "com.morrowell.Olvane");
        // Never expires: it goes when the call is acknowledged.
        if (result >= 0)
            result = sd_bus_message_append(call, "i", 0);
        if (result >= 0)
            result = sd_bus_call_async(bus_, nullptr, call, &Worker::on_reply, this, CALL_TIMEOUT_USEC);
        std::uint64_t cookie = 0;
        // Sending gives the message its cookie, which the reply will quote. The reply cannot
        // overtake the entry in waiting_, because replies are dispatched by sd_bus_process, later
        // on this same thread.
        if (result >= 0)
            result = sd_bus_message_get_cookie(call, &cookie);
        sd_bus_message_unref(call);
        if (result < 0) {
            // This token is not in waiting_ yet, so drop_bus reports the other calls without
            // reporting this one twice.
            tell(request.token, "the notification could not be sent: " + system_text(result));
            drop_bus();
            return;
        }
        waiting_[cookie] = request.token;
    }

    // A shown notification is closed by its server id. One still unanswered has no id yet, so its
    // token is marked and on_reply closes it. A token in neither map, such as one already closed,
    // is ignored.
    void withdraw(std::uint64_t token)
    {
        for (auto shown = shown_.begin(); shown != shown_.end(); ++shown) {
            if (shown->second != token)
                continue;
            sd_bus_call_method_async(bus_, nullptr, SERVICE, PATH, INTERFACE, "CloseNotification", nullptr, nullptr,
                                     "u", shown->first);
            shown_.erase(shown);
            return;
        }
        for (const auto& [cookie, waiting] : waiting_) {
            if (waiting == token) {
                withdrawn_early_.insert(token);
                return;
            }
        }
    }

    // Runs inside sd_bus_process for an answer, an error or a timeout, which sd-bus delivers as an
    // error reply.
    static int on_reply(sd_bus_message* reply, void* self, sd_bus_error*)
    {
        auto* worker = static_cast<Worker*>(self);
        std::uint64_t cookie = 0;
        sd_bus_message_get_reply_cookie(reply, &cookie);
        const auto found = worker->waiting_.find(cookie);
        if (found == worker->waiting_.end())
            return 0;
        const std::uint64_t token = found->second;
        worker->waiting_.erase(found);
        if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
            worker->tell(token, std::string("the desktop's notification server did not show it: ") +
                                    (error->message != nullptr ? error->message : error->name));
            worker->withdrawn_early_.erase(token);
            return 0;
        }
        std::uint32_t id = 0;
        if (sd_bus_message_read(reply, "u", &id) < 0) {
            worker->tell(token, "the desktop's notification server gave an answer of another kind");
            return 0;
        }
        // Recorded before the check for an early withdrawal, because withdraw finds the server's
        // id through shown_.
        worker->shown_[id] = token;
        worker->tell(token, std::string());
        if (worker->withdrawn_early_.erase(token) > 0)
            worker->withdraw(token);
        return 0;
    }

    // The signal can also concern another program's notification; an id that is not in shown_ is
    // ignored.
    static int on_action(sd_bus_message* signal, void* self, sd_bus_error*)
    {
        auto* worker = static_cast<Worker*>(self);
        std::uint32_t id = 0;
        const char* action = nullptr;
        if (sd_bus_message_read(signal, "us", &id, &action) < 0 || action == nullptr ||
            std::strcmp(action, "default") != 0)
            return 0;
        const auto found = worker->shown_.find(id);
        if (found != worker->shown_.end() && worker->shared_->events.clicked)
            worker->shared_->events.clicked(found->second);
        return 0;
    }

    // Forgetting the id keeps a later withdraw from asking the server to close a notification that
    // is already gone.
    static int on_closed(sd_bus_message* signal, void* self, sd_bus_error*)
    {
        auto* worker = static_cast<Worker*>(self);
        std::uint32_t id = 0;
        if (sd_bus_message_read(signal, "u", &id) >= 0)
            worker->shown_.erase(id);
        return 0;
    }

    std::shared_ptr<DesktopNotifications::Shared> shared_;
    sd_bus* bus_ = nullptr;
    // Notify calls waiting for their answer, by the call's cookie.
    std::map<std::uint64_t, std::uint64_t> waiting_;
    // The server's id of each notification on the screen.
    std::map<std::uint32_t, std::uint64_t> shown_;
    std::set<std::uint64_t> withdrawn_early_;
};

// Callers hold the mutex. The thread closes the pipe only after seeing stopped under that mutex,
// so the write end is still open here. If the non-blocking pipe is full, the failed write costs
// nothing: the bytes already in it wake the thread.
void wake(const DesktopNotifications::Shared& shared)
{
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = ::write(shared.wake_write, &byte, 1);
}

} // namespace

DesktopNotifications::DesktopNotifications(Events events) : shared_(std::make_shared<Shared>())
{
    shared_->events = std::move(events);
}

DesktopNotifications::~DesktopNotifications()
{
    const std::lock_guard<std::mutex> guard(shared_->mutex);
    shared_->stopped = true;
    if (shared_->started)
        wake(*shared_);
}

std::uint64_t DesktopNotifications::notify(const std::string& summary, const std::string& body)
{
    std::uint64_t token = 0;
    bool no_thread = false;
    {
        const std::lock_guard<std::mutex> guard(shared_->mutex);
        token = shared_->next_token++;
        if (!shared_->started) {
            // The bus thread starts with the first notification, so an option left off starts nothing.
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
                shared_->wake_read = fds[0];
                shared_->wake_write = fds[1];
                try {
                    std::thread([shared = shared_] {
                        Worker(shared).run();
                        ::close(shared->wake_read);
                        ::close(shared->wake_write);
                    }).detach();
                    // Stays false when the pipe or the thread fails, so the next notify tries
                    // again. The new thread may already be running, but it waits at the mutex
                    // until the first request is queued.
                    shared_->started = true;
                } catch (const std::system_error&) {
                    ::close(fds[0]);
                    ::close(fds[1]);
                }
            }
            no_thread = !shared_->started;
        }
        if (!no_thread) {
            shared_->requests.push_back({false, token, summary, body});
            wake(*shared_);
        }
    }
    // Called after the lock is released, so that a callback may itself call notify or withdraw
    // without locking the mutex twice.
    if (no_thread && shared_->events.outcome)
        shared_->events.outcome(token, "no thread could be started for the notifications");
    return token;
}

void DesktopNotifications::withdraw(std::uint64_t token)
{
    const std::lock_guard<std::mutex> guard(shared_->mutex);
    if (!shared_->started)
        return;
    // Queued behind the notify that gave the token, so the thread meets the two in that order.
    shared_->requests.push_back({true, token, {}, {}});
    wake(*shared_);
}

} // namespace olvane::platform
