/*
 * Hands messages from posting threads to a reader in arrival order, with one mutex guarding each
 * access to the deque. Readers never wait for a message: an empty queue gives an empty result.
 */
#pragma once

#include "base/ui_message.h"

#include <deque>
#include <mutex>
#include <vector>

namespace olvane {

// The unbounded FIFO from background threads to the GUI thread. Thread-safe.
class MessageQueue
{
public:
    MessageQueue() = default;
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    void post(UiMessage message)
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(message));
    }

    std::optional<UiMessage> take()
    {
        std::lock_guard lock(mutex_);
        std::optional<UiMessage> message;
        if (!queue_.empty()) {
            message.emplace(std::move(queue_.front()));
            queue_.pop_front();
        }
        return message;
    }

    std::vector<UiMessage> take_all()
    {
        std::lock_guard lock(mutex_);
        // Moving out and clearing happen under one lock, so a message posted meanwhile lands in
        // the next batch.
        std::vector<UiMessage> all(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
        queue_.clear();
        return all;
    }

private:
    std::mutex mutex_;
    std::deque<UiMessage> queue_;
};

} // namespace olvane
