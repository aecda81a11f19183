#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace olvane {

// A first-in-first-out queue between two stages, bounded by the cost of what it holds (bytes, as the
// producer counts them). An item costlier than the whole bound is taken once the queue is empty, so nothing
// is too large to pass. Consumers take what is waiting in one go, so a busy stage pays one lock for many items.
template <typename T> class BoundedQueue
{
public:
    explicit BoundedQueue(std::size_t max_cost) : max_cost_(max_cost) {}
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    // Never waits: false when the item does not fit now (or the queue is closed).
    bool try_push(T item, std::size_t cost)
    {
        std::unique_lock lock(mutex_);
        if (closed_ || !fits(cost))
            return false;
        put(std::move(item), cost, lock);
        return true;
    }

    // The same, but the item stays with the caller when it does not fit.
    bool try_push_or_keep(T& item, std::size_t cost)
    {
        std::unique_lock lock(mutex_);
        if (closed_ || !fits(cost))
            return false;
        put(std::move(item), cost, lock);
        return true;
    }

    // Waits for room; false when the queue was closed meanwhile.
    bool push(T item, std::size_t cost)
    {
        std::unique_lock lock(mutex_);
        ++room_waiters_;
        room_.wait(lock, [&] { return closed_ || fits(cost); });
        --room_waiters_;
        if (closed_)
            return false;
        put(std::move(item), cost, lock);
        return true;
    }

    // Waits for at least one item and moves up to max_items, costing up to max_cost together (always at least
    // one), into `out` (cleared first). Returns false once the queue is closed and empty. `first`, when given,
    // receives the number of items taken before these, so consumers working side by side can tell their order.
    bool pop_some(std::vector<T>& out, std::size_t max_items, std::uint64_t* first = nullptr,
                  std::size_t max_cost = SIZE_MAX)
    {
        out.clear();
        std::unique_lock lock(mutex_);
        ++sleepers_;
        ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
        --sleepers_;
        if (items_.empty())
            return false;
        if (first)
            *first = popped_;
        std::size_t freed = 0;
        while (!items_.empty() && out.size() < max_items &&
               (out.empty() || freed + items_.front().second <= max_cost)) {
            freed += items_.front().second;
            out.push_back(std::move(items_.front().first));
            items_.pop_front();
        }
        popped_ += out.size();
        cost_ -= freed;
        const bool more = !items_.empty() && sleepers_ > 0;
        const bool waiting_for_room = room_waiters_ > 0;
        lock.unlock();
        // Another consumer may take what is left; producers waiting for room may go on.
        if (more)
            ready_.notify_one();
        if (waiting_for_room)
            room_.notify_all();
        return true;
    }

    // When the queue is empty, counts one item as taken without any passing through, and gives its number
    // (as pop_some's `first` would): a producer may then do the consumer's work itself, in its place in
    // the order. False when items are waiting or the queue is closed.
    bool claim_if_empty(std::uint64_t& number)
    {
        std::lock_guard lock(mutex_);
        if (closed_ || !items_.empty())
            return false;
        number = popped_++;
        return true;
    }

    void close()
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        ready_.notify_all();
        room_.notify_all();
    }

    std::size_t size() const
    {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    bool fits(std::size_t cost) const { return items_.empty() || cost_ + cost <= max_cost_; }
    void put(T item, std::size_t cost, std::unique_lock<std::mutex>& lock)
    {
        items_.emplace_back(std::move(item), cost);
        cost_ += cost;
        // Only a sleeping consumer needs a wake-up; under load they find work without one. It is woken after
        // the lock is let go, so it does not wake only to wait for the lock the producer still holds.
        const bool wake = sleepers_ > 0;
        lock.unlock();
        if (wake)
            ready_.notify_one();
    }

    const std::size_t max_cost_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<std::pair<T, std::size_t>> items_;
    std::size_t cost_ = 0;
    std::uint64_t popped_ = 0;
    int sleepers_ = 0;
    int room_waiters_ = 0;
    bool closed_ = false;
};

} // namespace olvane
