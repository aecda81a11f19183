/*
 * Runs tasks on a limited number of background threads, in the order they came, and can hold a
 * task back for a delay. run queues a task and starts a slot thread when fewer than the capacity
 * are at work; slot threads empty the queue and then end. Delayed tasks sit in a second list
 * ordered by due time, served by one timer thread that hands them to run. One mutex guards both
 * lists and the counts, and it is released while a task's body runs.
 */
#include "notify/send_slots.h"

#include "base/background_thread.h"
#include "base/diagnostic_log.h"

#include <string>
#include <utility>

namespace olvane {

namespace {

// A slot thread runs tasks of several kinds; the log names the one at work, "Thread-N (target)".
void name_thread_after(const std::string& thread_name, const char* target_name)
{
    // With no " (" in the name, find gives npos and substr keeps the whole name.
    const std::size_t open = thread_name.find(" (");
    set_current_thread_name(thread_name.substr(0, open) + " (" + target_name + ")");
}

} // namespace

std::shared_ptr<SendSlots> SendSlots::create(int capacity)
{
    return std::shared_ptr<SendSlots>(new SendSlots(capacity < 1 ? 1 : capacity));
}

void SendSlots::run(const char* target_name, std::function<void()> task)
{
    std::uint64_t number = 0;
    {
        std::lock_guard lock(mutex_);
        number = ++next_number_;
        waiting_.push_back(Task{number, target_name, std::move(task)});
        // A slot gives itself up under this same lock and only after finding the queue empty, so
        // the threads at work will still see this task.
        if (running_ >= capacity_)
            return;
        // Counted before the thread exists, so that two callers at once cannot both take the last
        // slot.
        ++running_;
    }
    try {
        start_background_thread(target_name, [self = shared_from_this()] { self->run_waiting(); });
    } catch (...) {
        std::lock_guard lock(mutex_);
        --running_;
        // The task still waits for a running slot; with none left the caller learns of it.
        if (running_ == 0) {
            for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
                if (it->number == number) {
                    waiting_.erase(it);
                    break;
                }
            }
            throw;
        }
    }
}

void SendSlots::run_waiting()
{
    // Read once before the loop, so each task's name replaces the last one on the same base name.
    const std::string thread_name = current_thread_name();
    for (;;) {
        Task task;
        {
            std::lock_guard lock(mutex_);
            if (waiting_.empty()) {
                --running_;
                return;
            }
            task = std::move(waiting_.front());
            waiting_.pop_front();
        }
        name_thread_after(thread_name, task.target_name);
        run_logging_failure(task.body);
    }
}

void SendSlots::run_after(std::chrono::milliseconds delay, const char* target_name, std::function<void()> task)
{
    std::unique_lock lock(mutex_);
    const auto due = std::chrono::steady_clock::now() + delay;
    // A multimap iterator stays valid while others insert, so the entry can still be erased after
    // the lock was released. Tasks due at the same moment keep their order.
    const auto entry = delayed_.emplace(due, Task{++next_number_, target_name, std::move(task)});
    if (timer_running_) {
        // The new task may be due before the one the timer thread is waiting for.
        delayed_changed_.notify_all();
        return;
    }
    timer_running_ = true;
    lock.unlock();
    try {
        start_background_thread("send_retry", [self = shared_from_this()] { self->run_delayed(); });
    } catch (...) {
        lock.lock();
        timer_running_ = false;
        delayed_.erase(entry);
        throw;
    }
}

void SendSlots::run_delayed()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        if (delayed_.empty()) {
            timer_running_ = false;
            return;
        }
        const auto first = delayed_.begin();
        if (first->first > std::chrono::steady_clock::now()) {
            delayed_changed_.wait_until(lock, first->first);
            // Starts over from the front, because the wait can end early and an earlier task may
            // have come in.
            continue;
        }
        Task task = std::move(first->second);
        delayed_.erase(first);
        // run takes the same mutex, which cannot be locked twice by one thread.
        lock.unlock();
        try {
            // The body is copied, not moved, so that the handler below still has it when run
            // throws.
            run(task.target_name, task.body);
        } catch (...) {
            // No slot thread could be started: the task is run here rather than lost.
            run_logging_failure(task.body);
        }
        lock.lock();
    }
}

} // namespace olvane
