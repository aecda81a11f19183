#include "intake/intake_queue.h"

#include "app/background_thread.h"
#include "app/diagnostic_log.h"
#include "intake/intake_pipeline.h"

#include <chrono>
#include <exception>
#include <vector>

namespace olvane {
namespace {

double steady_seconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// What one queued payload costs besides its bytes (the item, the strings, the allocator).
constexpr std::size_t ITEM_OVERHEAD_BYTES = 128;

} // namespace

std::shared_ptr<IntakeQueue> IntakeQueue::create(std::shared_ptr<IntakePipeline> pipeline, std::size_t max_bytes)
{
    std::shared_ptr<IntakeQueue> queue(new IntakeQueue(std::move(pipeline), max_bytes));
    // The thread owns the queue as much as anyone: it may outlive every other owner.
    start_background_thread("handle_message", [queue] { queue->run(); });
    return queue;
}

IntakeQueue::IntakeQueue(std::shared_ptr<IntakePipeline> pipeline, std::size_t max_bytes)
    : pipeline_(std::move(pipeline)), max_bytes_(max_bytes)
{
}

std::size_t IntakeQueue::cost(const QByteArray& payload)
{
    return static_cast<std::size_t>(payload.size()) + ITEM_OVERHEAD_BYTES;
}

bool IntakeQueue::submit(QByteArray payload, QString source_ip, QString protocol)
{
    const std::size_t bytes = cost(payload);
    long long refused = 0;
    {
        std::lock_guard lock(mutex_);
        if (queued_bytes_ + bytes <= max_bytes_ || items_.empty()) {
            queued_bytes_ += bytes;
            items_.push_back(Item{std::move(payload), std::move(source_ip), std::move(protocol)});
            wake_.notify_one();
            return true;
        }
        refused = ++refused_;
        const double now = steady_seconds();
        if (now - last_refusal_log_ < 1.0)
            return false;
        last_refusal_log_ = now;
    }
    DiagnosticLog::instance().warning(
        QStringLiteral("Intake queue full: payload from %1/%2 refused (%3 refused since start)")
            .arg(source_ip, protocol, QString::number(refused)));
    return false;
}

void IntakeQueue::submit_waiting(QByteArray payload, QString source_ip, QString protocol)
{
    const std::size_t bytes = cost(payload);
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return stopping_ || items_.empty() || queued_bytes_ + bytes <= max_bytes_; });
    queued_bytes_ += bytes;
    items_.push_back(Item{std::move(payload), std::move(source_ip), std::move(protocol)});
    wake_.notify_one();
}

long long IntakeQueue::refused_payloads() const
{
    std::lock_guard lock(mutex_);
    return refused_;
}

bool IntakeQueue::wait_idle(int timeout_ms)
{
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return items_.empty() && !busy_; });
}

void IntakeQueue::stop()
{
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    room_.notify_all();
}

void IntakeQueue::run()
{
    std::vector<Item> batch;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            busy_ = false;
            if (items_.empty())
                idle_.notify_all();
            wake_.wait(lock, [&] { return stopping_ || !items_.empty(); });
            if (items_.empty())
                return;
            batch.assign(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
            items_.clear();
            busy_ = true;
        }
        std::size_t handled_bytes = 0;
        for (Item& item : batch) {
            try {
                pipeline_->handle_message(item.payload, item.source_ip, item.protocol);
            } catch (const std::exception& failure) {
                // One payload's failure ends its handling only; the intake goes on.
                DiagnosticLog::instance().error(
                    QStringLiteral("Payload from %1/%2 could not be handled").arg(item.source_ip, item.protocol),
                    QString::fromStdString(failure.what()));
            }
            handled_bytes += cost(item.payload);
            item = Item{};
        }
        batch.clear();
        std::lock_guard lock(mutex_);
        queued_bytes_ -= handled_bytes;
        room_.notify_all();
    }
}

} // namespace olvane
