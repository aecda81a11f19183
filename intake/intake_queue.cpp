#include "intake/intake_queue.h"

#include "base/background_thread.h"
#include "base/diagnostic_log.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

namespace olvane {
namespace {

// What one queued payload costs besides its bytes (its entry, the strings, the allocator).
constexpr std::size_t ENTRY_OVERHEAD_BYTES = 128;

// A receive call that brings at most this much, while the small lane is idle, is examined on the receiving
// thread itself.
constexpr std::size_t INLINE_MAX_PAYLOADS = 16;
constexpr std::size_t INLINE_MAX_BYTES = 16 * 1024;

// Small-lane batches that may wait, examined, for an earlier one still being examined.
constexpr std::uint64_t MAX_SLOTS_AHEAD = 256;

// Groups the announcer takes at once: all that waits, within reason, goes into one commit; at most this
// many bytes of records (one group more when it alone is larger), so the records in hand beside a full
// queue stay few when they are large.
constexpr std::size_t ANNOUNCE_GROUPS = 65536;
constexpr std::size_t ANNOUNCE_BYTES = 4 * 1024 * 1024;

// Small-lane classifiers beside the receiving and announcing threads: one carries the shipped 100,000
// datagrams a second, more carry full floods on machines with cores to spare. They sleep while the lane is
// empty, and only a sleeping one is woken, so a trickle of datagrams keeps one of them busy, not all.
int small_lane_threads()
{
    return std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 2, 1, 4);
}

void log_failure(const QString& what, const QString& source_ip, const QString& protocol, const std::exception& failure)
{
    // One payload's failure ends its handling only; the intake goes on.
    DiagnosticLog::instance().error(what.arg(source_ip, protocol), QString::fromStdString(failure.what()));
}

} // namespace

void IntakeQueue::DatagramBatch::reserve(std::size_t bytes, std::size_t count)
{
    bytes_.reserve(static_cast<qsizetype>(bytes));
    entries_.reserve(count);
}

void IntakeQueue::DatagramBatch::add(QByteArrayView payload, const QString& source_ip)
{
    entries_.push_back(Entry{bytes_.size(), payload.size(), source_ip});
    bytes_.append(payload.data(), payload.size());
}

std::shared_ptr<IntakeQueue> IntakeQueue::create(std::shared_ptr<IntakePipeline> pipeline, std::size_t max_bytes)
{
    std::shared_ptr<IntakeQueue> queue(new IntakeQueue(std::move(pipeline), max_bytes));
    // The threads own the queue as much as anyone: they may outlive every other owner.
    for (int i = small_lane_threads(); i > 0; --i)
        start_background_thread("classify", [queue] { queue->classify_loop(queue->small_, true); });
    start_background_thread("classify_large", [queue] { queue->classify_loop(queue->large_, false); });
    start_background_thread("announce", [queue] { queue->announce_loop(); });
    return queue;
}

IntakeQueue::IntakeQueue(std::shared_ptr<IntakePipeline> pipeline, std::size_t max_bytes)
    : pipeline_(std::move(pipeline)), small_(max_bytes), large_(max_bytes), accepted_(max_bytes), max_bytes_(max_bytes)
{
}

std::size_t IntakeQueue::cost(const Batch& batch)
{
    return static_cast<std::size_t>(batch.bytes.size()) + batch.entries.size() * ENTRY_OVERHEAD_BYTES;
}

std::size_t IntakeQueue::cost(const Decisions& decisions)
{
    std::size_t units = 0;
    for (const IntakePipeline::Decision& decision : decisions) {
        const EventRecord& event = decision.event;
        // UTF-16: two bytes a unit. A hostile record may make any field long, not only the raw message.
        for (const QString* field :
             {&event.received_at, &event.source_ip, &event.dialed, &event.result, &event.failure_cause,
              &event.user_name, &event.user_extension, &event.base_extension, &event.extension_id,
              &event.telephone_type, &event.module, &event.port, &event.location, &event.called_number, &event.elin,
              &event.email_status, &event.raw_message, &decision.source_ip, &decision.protocol})
            units += static_cast<std::size_t>(field->size());
    }
    return units * 2 + decisions.size() * (16 * ENTRY_OVERHEAD_BYTES);
}

BoundedQueue<IntakeQueue::Batch>& IntakeQueue::lane_of(const Batch& batch)
{
    return batch.entries.size() == 1 && static_cast<std::size_t>(batch.bytes.size()) > SMALL_PAYLOAD_BYTES ? large_
                                                                                                           : small_;
}

bool IntakeQueue::offer_kept(Batch& batch)
{
    outstanding_.fetch_add(1);
    const bool taken = lane_of(batch).try_push_or_keep(batch, cost(batch));
    if (!taken)
        finished(1);
    return taken;
}

bool IntakeQueue::offer(Batch batch, bool wait)
{
    const std::size_t bytes = cost(batch);
    const long long entries = static_cast<long long>(batch.entries.size());
    BoundedQueue<Batch>& lane = lane_of(batch);
    outstanding_.fetch_add(1);
    const bool taken = wait ? lane.push(std::move(batch), bytes) : lane.try_push(std::move(batch), bytes);
    if (!taken) {
        finished(1);
        if (!wait)
            refused_.fetch_add(entries);
    }
    return taken;
}

std::size_t IntakeQueue::submit_datagrams(DatagramBatch& datagrams, const QString& protocol, const Arrival& arrival)
{
    if (datagrams.empty())
        return 0;
    const std::size_t count = datagrams.size();
    const QString first_source = datagrams.entries_.front().source_ip;
    std::size_t taken = 0;
    bool any_large = false;
    Batch small{{}, {}, protocol, arrival, {}};
    for (DatagramBatch::Entry& entry : datagrams.entries_) {
        if (static_cast<std::size_t>(entry.size) <= SMALL_PAYLOAD_BYTES)
            continue;
        // A large datagram goes alone to the large lane, so it holds up no line behind it.
        Batch large{datagrams.bytes_.mid(entry.offset, entry.size), {}, protocol, arrival, {}};
        large.entries.push_back({0, entry.size, std::move(entry.source_ip)});
        taken += offer(std::move(large), false) ? 1 : 0;
        entry.size = -1;
        any_large = true;
    }
    if (!any_large) {
        // The usual case, all small: the buffer moves whole.
        small.bytes = std::move(datagrams.bytes_);
        small.entries = std::move(datagrams.entries_);
    } else {
        for (DatagramBatch::Entry& entry : datagrams.entries_) {
            if (entry.size < 0)
                continue;
            small.entries.push_back({small.bytes.size(), entry.size, std::move(entry.source_ip)});
            small.bytes.append(datagrams.bytes_.constData() + entry.offset, entry.size);
        }
    }
    const std::size_t small_count = small.entries.size();
    std::uint64_t turn = 0;
    if (small_count > 0 && small_count <= INLINE_MAX_PAYLOADS &&
        static_cast<std::size_t>(small.bytes.size()) <= INLINE_MAX_BYTES && accepted_.size() == 0 &&
        small_.claim_if_empty(turn)) {
        // A trickle: a few lines, an idle lane and nothing waiting to be announced. Examining them here costs
        // less than waking a classifier for them; a flood (many datagrams a call, a busy lane) and a stalled
        // announcer still leave the work to the classifiers, so reception does not wait.
        outstanding_.fetch_add(1);
        Decisions decisions;
        examine(small, decisions);
        pass_in_turn(turn, std::move(decisions), false);
        taken += small_count;
    } else if (small_count > 0) {
        taken += offer(std::move(small), false) ? small_count : 0;
    }
    datagrams.bytes_.clear();
    datagrams.entries_.clear();

    if (taken < count) {
        const double now = monotonic_seconds();
        double last = last_refusal_log_.load();
        if (now - last >= 1.0 && last_refusal_log_.compare_exchange_strong(last, now))
            log_refusal(refused_.load(), first_source, protocol);
    }
    return taken;
}

bool IntakeQueue::submit(QByteArrayView payload, const QString& source_ip, const QString& protocol)
{
    return submit(payload, source_ip, protocol, pipeline_->arrival_now());
}

bool IntakeQueue::submit(QByteArrayView payload, const QString& source_ip, const QString& protocol,
                         const Arrival& arrival)
{
    DatagramBatch one;
    one.add(payload, source_ip);
    return submit_datagrams(one, protocol, arrival) == 1;
}

void IntakeQueue::log_refusal(long long refused, const QString& source_ip, const QString& protocol)
{
    DiagnosticLog::instance().warning(
        QStringLiteral("Intake queue full: payload from %1/%2 refused (%3 refused since start)")
            .arg(source_ip, protocol, QString::number(refused)));
}

void IntakeQueue::submit_waiting(QByteArray payload, QString source_ip, QString protocol, const Arrival& arrival,
                                 std::function<void()> on_emergency)
{
    const qsizetype size = payload.size();
    Batch batch{std::move(payload), {}, std::move(protocol), arrival, std::move(on_emergency)};
    batch.entries.push_back({0, size, std::move(source_ip)});
    offer(std::move(batch), true);
}

void IntakeQueue::submit_records_waiting(QByteArray payload, const std::vector<std::size_t>& starts,
                                         const QString& source_ip, const QString& protocol, const Arrival& arrival,
                                         const std::function<void()>& on_emergency)
{
    if (starts.size() <= 1) {
        submit_waiting(std::move(payload), source_ip, protocol, arrival, on_emergency);
        return;
    }
    StreamHandover handover;
    add_records(handover, std::move(payload), starts, source_ip, protocol, arrival, on_emergency);
    offer_waiting(handover);
}

void IntakeQueue::add_records(StreamHandover& into, QByteArray payload, const std::vector<std::size_t>& starts,
                              const QString& source_ip, const QString& protocol, const Arrival& arrival,
                              const std::function<void()>& on_emergency)
{
    if (starts.size() <= 1) {
        const qsizetype size = payload.size();
        Batch whole{std::move(payload), {}, protocol, arrival, on_emergency};
        whole.entries.push_back({0, size, source_ip});
        into.batches_.push_back(std::move(whole));
        return;
    }
    // Lines travel in batches of about this much, so a long burst is still examined side by side.
    constexpr qsizetype LINES_PER_BATCH_BYTES = 64 * 1024;
    Batch lines{{}, {}, protocol, arrival, on_emergency};
    const auto send_lines = [&] {
        if (lines.entries.empty())
            return;
        into.batches_.push_back(std::move(lines));
        lines = Batch{{}, {}, protocol, arrival, on_emergency};
    };
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const auto begin = static_cast<qsizetype>(starts[k]);
        const qsizetype end = k + 1 < starts.size() ? static_cast<qsizetype>(starts[k + 1]) : payload.size();
        const QByteArrayView part(payload.constData() + begin, end - begin);
        // The line ends between records are no payload of their own.
        if (std::all_of(part.begin(), part.end(), [](char c) { return c == '\r' || c == '\n'; }))
            continue;
        if (static_cast<std::size_t>(part.size()) > SMALL_PAYLOAD_BYTES) {
            send_lines();
            Batch large{QByteArray(part.data(), part.size()), {}, protocol, arrival, on_emergency};
            large.entries.push_back({0, part.size(), source_ip});
            into.batches_.push_back(std::move(large));
            continue;
        }
        lines.entries.push_back({lines.bytes.size(), part.size(), source_ip});
        lines.bytes.append(part.data(), part.size());
        if (lines.bytes.size() >= LINES_PER_BATCH_BYTES)
            send_lines();
    }
    send_lines();
}

bool IntakeQueue::offer_now(StreamHandover& handover)
{
    while (!handover.empty()) {
        if (!offer_kept(handover.batches_[handover.next_]))
            return false;
        ++handover.next_;
    }
    handover.batches_.clear();
    handover.next_ = 0;
    return true;
}

void IntakeQueue::offer_waiting(StreamHandover& handover)
{
    for (; !handover.empty(); ++handover.next_)
        offer(std::move(handover.batches_[handover.next_]), true);
    handover.batches_.clear();
    handover.next_ = 0;
}

bool IntakeQueue::wait_idle(int timeout_ms)
{
    std::unique_lock lock(idle_mutex_);
    return idle_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return outstanding_.load() == 0; });
}

void IntakeQueue::finished(long long units)
{
    if (outstanding_.fetch_sub(units) == units) {
        std::lock_guard lock(idle_mutex_);
        idle_.notify_all();
    }
}

void IntakeQueue::stop()
{
    small_.close();
    large_.close();
    accepted_.close();
    std::lock_guard lock(turn_mutex_);
    stopping_ = true;
    turn_room_.notify_all();
}

void IntakeQueue::examine(const Batch& batch, Decisions& decisions)
{
    long long routine = 0;
    for (const DatagramBatch::Entry& entry : batch.entries) {
        try {
            IntakePipeline::Decision decision =
                pipeline_->examine(QByteArrayView(batch.bytes.constData() + entry.offset, entry.size), entry.source_ip,
                                   batch.protocol, batch.arrival);
            if (decision.kind == IntakePipeline::Decision::Kind::routine)
                ++routine;
            else if (decision.kind == IntakePipeline::Decision::Kind::emergency) {
                if (batch.on_emergency)
                    batch.on_emergency();
                decisions.push_back(std::move(decision));
            }
        } catch (const std::exception& failure) {
            log_failure(QStringLiteral("Payload from %1/%2 could not be handled"), entry.source_ip, batch.protocol,
                        failure);
        }
    }
    // One count a batch, not one a payload.
    pipeline_->count_routine(routine);
}

void IntakeQueue::classify_loop(BoundedQueue<Batch>& lane, bool in_turns)
{
    std::vector<Batch> taken;
    for (;;) {
        std::uint64_t turn = 0;
        if (!lane.pop_some(taken, 1, &turn))
            return;
        Decisions decisions;
        examine(taken.front(), decisions);
        taken.clear();
        if (in_turns) {
            pass_in_turn(turn, std::move(decisions));
        } else {
            pass(decisions);
            finished(1);
        }
    }
}

void IntakeQueue::pass_in_turn(std::uint64_t turn, Decisions decisions, bool may_wait)
{
    const std::size_t bytes = cost(decisions);
    std::unique_lock lock(turn_mutex_);
    // Far ahead of a slow batch, or the slots full: wait, so the slots stay few and small.
    const auto may_enter = [&] {
        return turn - passed_ < MAX_SLOTS_AHEAD && (turn == passed_ || !may_wait || slot_bytes_ < max_bytes_);
    };
    turn_room_.wait(lock, [&] { return may_enter() || stopping_; });
    if (!may_enter()) {
        // Stopping: what is still this far behind is not announced.
        lock.unlock();
        finished(1);
        return;
    }
    const std::size_t index = static_cast<std::size_t>(turn - passed_);
    if (slots_.size() <= index)
        slots_.resize(index + 1);
    slots_[index] = Slot{std::move(decisions), bytes};
    slot_bytes_ += bytes;
    if (passing_)
        return; // the thread passing now takes this slot when its turn comes
    passing_ = true;
    while (!slots_.empty() && slots_.front()) {
        Decisions ready = std::move(slots_.front()->decisions);
        slot_bytes_ -= slots_.front()->bytes;
        slots_.pop_front();
        ++passed_;
        lock.unlock();
        pass(ready);
        finished(1);
        lock.lock();
    }
    passing_ = false;
    turn_room_.notify_all();
}

void IntakeQueue::pass(Decisions& decisions)
{
    for (IntakePipeline::Decision& decision : decisions)
        pipeline_->filter(decision);
    if (decisions.empty())
        return;
    const std::size_t bytes = cost(decisions);
    outstanding_.fetch_add(1);
    if (!accepted_.push(std::move(decisions), bytes))
        finished(1);
}

void IntakeQueue::announce_loop()
{
    std::vector<Decisions> groups;
    Decisions all;
    for (;;) {
        if (!accepted_.pop_some(groups, ANNOUNCE_GROUPS, nullptr, ANNOUNCE_BYTES))
            return;
        all.clear();
        for (Decisions& group : groups)
            std::move(group.begin(), group.end(), std::back_inserter(all));
        try {
            pipeline_->announce(all);
        } catch (const std::exception& failure) {
            log_failure(QStringLiteral("Emergency records from %1/%2 could not be announced"),
                        all.empty() ? QString() : all.front().source_ip, all.empty() ? QString() : all.front().protocol,
                        failure);
        }
        finished(static_cast<long long>(groups.size()));
    }
}

} // namespace olvane
