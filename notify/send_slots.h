#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace olvane {

// At most `capacity` tasks run at once, each slot on a detached background thread of its own; the others
// wait their turn in the order they came. A slot thread takes waiting tasks until none is left, so a burst
// costs `capacity` threads, not one per task. Tasks must own what they use: the threads may outlive their
// starter. Thread-safe.
class SendSlots : public std::enable_shared_from_this<SendSlots>
{
public:
    static std::shared_ptr<SendSlots> create(int capacity);

    // Runs the task at once or when a running one ends. The target name names the thread in the log while
    // the task runs (a string literal: it is kept). Throws when no thread could be started and none is left
    // to take the task; it is then not kept.
    void run(const char* target_name, std::function<void()> task);
    // run() once the delay has passed; the wait holds no slot. Never loses the task: when no slot thread
    // can be started then, it runs on the waiting thread itself.
    void run_after(std::chrono::milliseconds delay, const char* target_name, std::function<void()> task);

    int capacity() const { return capacity_; }

private:
    explicit SendSlots(int capacity) : capacity_(capacity) {}

    struct Task
    {
        std::uint64_t number = 0;
        const char* target_name = "";
        std::function<void()> body;
    };

    void run_waiting();
    void run_delayed();

    const int capacity_;
    std::mutex mutex_;
    std::deque<Task> waiting_;
    int running_ = 0; // slot threads
    std::uint64_t next_number_ = 0;
    std::multimap<std::chrono::steady_clock::time_point, Task> delayed_;
    std::condition_variable delayed_changed_;
    bool timer_running_ = false;
};

} // namespace olvane
