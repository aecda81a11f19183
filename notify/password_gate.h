#pragma once

#include <QString>

#include <condition_variable>
#include <mutex>

namespace olvane {

// The first answer of the start-up read of the e-mail password. The read runs on a thread of its own, so an
// alert e-mail can start before it answers; such a job waits for that answer, a bounded time, rather than
// fail with an empty password that the store is about to give. Any thread.
class PasswordGate
{
public:
    // How long a job waits at most; the store answers in well under a second unless something hangs.
    static constexpr int WAIT_MS = 10'000;

    // The read answered: with the password, or empty when the store gave none (locked, unreachable, no item).
    void open(const QString& password)
    {
        {
            const std::lock_guard<std::mutex> guard(mutex_);
            if (open_)
                return;
            open_ = true;
            password_ = password;
        }
        opened_.notify_all();
    }

    // The password of the first answer once it came within wait_ms; empty otherwise.
    QString wait(int wait_ms = WAIT_MS)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        opened_.wait_for(lock, std::chrono::milliseconds(wait_ms), [this] { return open_; });
        return open_ ? password_ : QString();
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
    QString password_;
};

} // namespace olvane
