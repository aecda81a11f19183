#include "intake/intake_queue.h"

#include "base/background_thread.h"
#include "base/diagnostic_log.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>
#include <vector>

namespace olvane {
namespace {

double steady_seconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// What one queued entry costs besides its text (the entry, the strings, the allocator).
constexpr std::size_t ENTRY_OVERHEAD_BYTES = 128;

// Payloads a decoder takes at once: enough to make the lock rare, few enough to keep the orderer fed.
constexpr std::size_t CHUNK_ITEMS = 256;
// And at most this many bytes of them (one payload more when it alone is larger), so that the texts a
// chunk of large TCP payloads decodes into stay small.
constexpr std::size_t CHUNK_BYTES = 4 * 1024 * 1024;

// Decoders beside the receiving, ordering and storing threads; one is enough for the shipped 100,000
// datagrams a second, more carry full floods on machines with cores to spare.
const int DECODER_THREADS = std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 2, 1, 4);

// Decoded chunks may run this far ahead of the orderer; past it the decoders wait and the queue fills,
// so the memory held between the stages stays bounded.
const std::uint64_t MAX_CHUNKS_AHEAD = static_cast<std::uint64_t>(4 * DECODER_THREADS);

std::size_t cost(const QByteArray& payload)
{
    return static_cast<std::size_t>(payload.size()) + ENTRY_OVERHEAD_BYTES;
}

// A decoded text waiting for the orderer: UTF-16.
template <typename Candidate> std::size_t text_cost(const Candidate& candidate)
{
    return static_cast<std::size_t>(candidate.text.size()) * 2 + ENTRY_OVERHEAD_BYTES;
}

std::size_t cost(const IntakePipeline::Outcome& outcome)
{
    // The raw message dominates; every other field is a few dozen characters at most.
    return static_cast<std::size_t>(outcome.event.raw_message.size()) * 2 + 16 * ENTRY_OVERHEAD_BYTES;
}

void log_failure(const QString& what, const QString& source_ip, const QString& protocol, const std::exception& failure)
{
    // One payload's failure ends its handling only; the intake goes on.
    DiagnosticLog::instance().error(what.arg(source_ip, protocol), QString::fromStdString(failure.what()));
}

} // namespace

std::shared_ptr<IntakeQueue> IntakeQueue::create(std::shared_ptr<IntakePipeline> pipeline, std::size_t max_bytes)
{
    std::shared_ptr<IntakeQueue> queue(new IntakeQueue(std::move(pipeline), max_bytes));
    // The threads own the queue as much as anyone: they may outlive every other owner.
    for (int i = 0; i < DECODER_THREADS; ++i)
        start_background_thread("handle_message", [queue] { queue->decode_loop(); });
    start_background_thread("handle_message", [queue] { queue->order_loop(); });
    start_background_thread("handle_message", [queue] { queue->store_loop(); });
    return queue;
}

IntakeQueue::IntakeQueue(std::shared_ptr<IntakePipeline> pipeline, std::size_t max_bytes)
    : pipeline_(std::move(pipeline)), max_bytes_(max_bytes)
{
}

bool IntakeQueue::submit(QByteArray payload, QString source_ip, QString protocol)
{
    std::vector<Datagram> one;
    one.push_back(Datagram{std::move(payload), std::move(source_ip)});
    return submit_datagrams(one, protocol) == 1;
}

std::size_t IntakeQueue::submit_datagrams(std::vector<Datagram>& datagrams, const QString& protocol)
{
    std::size_t taken = 0;
    long long refused = 0;
    bool log_now = false;
    {
        std::lock_guard lock(mutex_);
        // Decoders sleep only on an empty queue, and each one that takes a chunk wakes the next while
        // items remain; so only the first arrival needs to wake one, and a flood costs no wake-ups.
        const bool was_empty = items_.empty();
        for (Datagram& datagram : datagrams) {
            const std::size_t bytes = cost(datagram.payload);
            if (item_bytes_ + bytes > max_bytes_ && !items_.empty())
                break;
            item_bytes_ += bytes;
            items_.push_back(Item{std::move(datagram.payload), std::move(datagram.source_ip), protocol});
            ++taken;
        }
        if (taken > 0 && was_empty)
            items_ready_.notify_one();
        if (taken < datagrams.size()) {
            refused_ += static_cast<long long>(datagrams.size() - taken);
            refused = refused_;
            const double now = steady_seconds();
            if (now - last_refusal_log_ >= 1.0) {
                last_refusal_log_ = now;
                log_now = true;
            }
        }
    }
    if (log_now)
        log_refusal(refused, datagrams[taken].source_ip, protocol);
    return taken;
}

void IntakeQueue::log_refusal(long long refused, const QString& source_ip, const QString& protocol)
{
    DiagnosticLog::instance().warning(
        QStringLiteral("Intake queue full: payload from %1/%2 refused (%3 refused since start)")
            .arg(source_ip, protocol, QString::number(refused)));
}

void IntakeQueue::submit_waiting(QByteArray payload, QString source_ip, QString protocol)
{
    const std::size_t bytes = cost(payload);
    std::unique_lock lock(mutex_);
    items_room_.wait(lock, [&] { return stopping_ || items_.empty() || item_bytes_ + bytes <= max_bytes_; });
    item_bytes_ += bytes;
    items_.push_back(Item{std::move(payload), std::move(source_ip), std::move(protocol)});
    items_ready_.notify_one();
}

long long IntakeQueue::refused_payloads() const
{
    std::lock_guard lock(mutex_);
    return refused_;
}

bool IntakeQueue::wait_idle(int timeout_ms)
{
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        return items_.empty() && decoding_ == 0 && decoded_.empty() && outcomes_.empty() && busy_ == 0;
    });
}

void IntakeQueue::stop()
{
    std::lock_guard lock(mutex_);
    stopping_ = true;
    items_ready_.notify_all();
    items_room_.notify_all();
    chunk_done_.notify_all();
    outcomes_ready_.notify_all();
    outcomes_room_.notify_all();
}

void IntakeQueue::decode_loop()
{
    std::vector<Item> chunk;
    std::vector<Candidate> candidates;
    for (;;) {
        std::uint64_t number = 0;
        {
            std::unique_lock lock(mutex_);
            // The decoded texts are bounded like the other stages; the orderer always has the chunk it waits
            // for in hand or in a decoder, so it frees room.
            items_ready_.wait(lock, [&] {
                return (stopping_ && items_.empty()) ||
                       (!items_.empty() && next_chunk_ - ordered_chunk_ < MAX_CHUNKS_AHEAD &&
                        decoded_bytes_ < max_bytes_);
            });
            if (items_.empty())
                return;
            std::size_t count = 0;
            for (std::size_t bytes = 0; count < std::min(CHUNK_ITEMS, items_.size()); ++count) {
                bytes += cost(items_[count].payload);
                if (count > 0 && bytes > CHUNK_BYTES)
                    break;
            }
            chunk.assign(std::make_move_iterator(items_.begin()),
                         std::make_move_iterator(items_.begin() + static_cast<std::ptrdiff_t>(count)));
            items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(count));
            number = next_chunk_++;
            ++decoding_;
            if (!items_.empty())
                items_ready_.notify_one();
        }
        std::size_t handled_bytes = 0;
        long long routine = 0;
        candidates.clear();
        for (Item& item : chunk) {
            try {
                QString text;
                switch (pipeline_->recognise_uncounted(item.payload, text)) {
                case IntakePipeline::Recognition::empty:
                    break;
                case IntakePipeline::Recognition::routine:
                    ++routine;
                    break;
                case IntakePipeline::Recognition::emergency:
                    candidates.push_back(
                        Candidate{std::move(text), std::move(item.source_ip), std::move(item.protocol)});
                    break;
                }
            } catch (const std::exception& failure) {
                log_failure(QStringLiteral("Payload from %1/%2 could not be handled"), item.source_ip, item.protocol,
                            failure);
            }
            handled_bytes += cost(item.payload);
        }
        chunk.clear();
        pipeline_->add_discarded(routine);
        std::size_t decoded_bytes = 0;
        for (const Candidate& candidate : candidates)
            decoded_bytes += text_cost(candidate);
        std::lock_guard lock(mutex_);
        decoded_bytes_ += decoded_bytes;
        decoded_.emplace(number, std::move(candidates));
        candidates = {};
        item_bytes_ -= handled_bytes;
        --decoding_;
        items_room_.notify_all();
        chunk_done_.notify_all();
        idle_.notify_all();
    }
}

void IntakeQueue::order_loop()
{
    for (;;) {
        std::vector<Candidate> candidates;
        {
            std::unique_lock lock(mutex_);
            chunk_done_.wait(lock, [&] {
                return decoded_.count(ordered_chunk_) > 0 ||
                       (stopping_ && items_.empty() && decoding_ == 0 && decoded_.empty());
            });
            const auto found = decoded_.find(ordered_chunk_);
            if (found == decoded_.end())
                return;
            candidates = std::move(found->second);
            decoded_.erase(found);
            for (const Candidate& candidate : candidates)
                decoded_bytes_ -= text_cost(candidate);
            ++ordered_chunk_;
            ++busy_;
            // A decoder may have waited for the orderer to catch up.
            items_ready_.notify_all();
        }
        for (Candidate& candidate : candidates) {
            IntakePipeline::Outcome outcome;
            try {
                outcome = pipeline_->accept_text(candidate.text, candidate.source_ip, candidate.protocol);
            } catch (const std::exception& failure) {
                log_failure(QStringLiteral("Payload from %1/%2 could not be handled"), candidate.source_ip,
                            candidate.protocol, failure);
            }
            if (outcome.kind == IntakePipeline::Outcome::Kind::nothing)
                continue;
            const std::size_t bytes = cost(outcome);
            std::unique_lock lock(mutex_);
            outcomes_room_.wait(lock,
                                [&] { return stopping_ || outcomes_.empty() || outcome_bytes_ + bytes <= max_bytes_; });
            outcome_bytes_ += bytes;
            outcomes_.push_back(std::move(outcome));
            outcomes_ready_.notify_one();
        }
        std::lock_guard lock(mutex_);
        --busy_;
        idle_.notify_all();
    }
}

void IntakeQueue::store_loop()
{
    for (;;) {
        IntakePipeline::Outcome outcome;
        {
            std::unique_lock lock(mutex_);
            outcomes_ready_.wait(lock, [&] { return stopping_ || !outcomes_.empty(); });
            if (outcomes_.empty())
                return;
            outcome = std::move(outcomes_.front());
            outcomes_.pop_front();
            ++busy_;
        }
        try {
            pipeline_->finish(outcome);
        } catch (const std::exception& failure) {
            log_failure(QStringLiteral("Emergency record from %1/%2 could not be announced"), outcome.source_ip,
                        outcome.protocol, failure);
        }
        std::lock_guard lock(mutex_);
        outcome_bytes_ -= cost(outcome);
        --busy_;
        outcomes_room_.notify_all();
        idle_.notify_all();
    }
}

} // namespace olvane
