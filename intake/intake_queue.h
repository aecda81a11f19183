#pragma once

#include "intake/arrival.h"
#include "intake/bounded_queue.h"
#include "intake/intake_pipeline.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace olvane {

// Carries payloads from the receiving threads through the pipeline's stages on threads of their own, so
// that reception never waits on the database or the log, and a large payload never holds up a small one:
//
//   small lane: payloads up to SMALL_PAYLOAD_BYTES, examined by a few "classify" threads side by side, each
//               taking a whole batch; they pass the duplicate filter in turn, in arrival order;
//   large lane: larger payloads, examined one at a time by one "classify_large" thread, in arrival order;
//   announce:   one thread takes what both lanes accepted and announces it in groups (one commit a group).
//
// Every queue is bounded in bytes. A datagram that does not fit is refused, counted and logged (at most
// one WARNING a second, with the running count), never dropped silently; a stream reader waits for room.
class IntakeQueue : public std::enable_shared_from_this<IntakeQueue>
{
    struct Batch;

public:
    // 64 MiB holds a few seconds of a 100,000 datagrams-per-second flood of syslog-sized lines.
    static constexpr std::size_t DEFAULT_MAX_BYTES = 64 * 1024 * 1024;
    // Past this a payload goes to the large lane: its work is bounded, but may be far longer than a line's.
    static constexpr std::size_t SMALL_PAYLOAD_BYTES = 8 * 1024;

    static std::shared_ptr<IntakeQueue> create(std::shared_ptr<IntakePipeline> pipeline,
                                               std::size_t max_bytes = DEFAULT_MAX_BYTES);
    IntakeQueue(const IntakeQueue&) = delete;
    IntakeQueue& operator=(const IntakeQueue&) = delete;

    // Datagrams received together, back to back in one buffer: one allocation and one lock for the lot.
    class DatagramBatch
    {
    public:
        // Room for `count` payloads of `bytes` together, so the adds that follow do not grow the buffer.
        void reserve(std::size_t bytes, std::size_t count);
        void add(QByteArrayView payload, const QString& source_ip);
        bool empty() const { return entries_.empty(); }
        std::size_t size() const { return entries_.size(); }

    private:
        friend class IntakeQueue;
        struct Entry
        {
            qsizetype offset;
            qsizetype size;
            QString source_ip;
        };
        QByteArray bytes_;
        std::vector<Entry> entries_;
    };

    // For datagram receivers, which must never wait: takes the datagrams in order while they fit and
    // refuses the rest. Returns how many were taken. `datagrams` is left empty.
    std::size_t submit_datagrams(DatagramBatch& datagrams, const QString& protocol, const Arrival& arrival);
    // One datagram (tests): false when it was refused.
    bool submit(QByteArrayView payload, const QString& source_ip, const QString& protocol);
    bool submit(QByteArrayView payload, const QString& source_ip, const QString& protocol, const Arrival& arrival);
    // For stream readers: waits for room instead, so TCP flow control slows the sender and nothing that
    // was accepted is lost. `arrival` is when the payload's last byte came. `on_emergency`, when given, is
    // called on a classifying thread once the payload is recognised as an emergency record.
    void submit_waiting(QByteArray payload, QString source_ip, QString protocol, const Arrival& arrival,
                        std::function<void()> on_emergency = {});

    // The same for a payload that holds several records starting at `starts` (ascending, the first 0):
    // each is a payload of its own, and the lines among them go to the small lane together.
    void submit_records_waiting(QByteArray payload, const std::vector<std::size_t>& starts, const QString& source_ip,
                                const QString& protocol, const Arrival& arrival,
                                const std::function<void()>& on_emergency = {});

    // A stream's hand-over cut into what goes to the lanes, for a reader of many streams that must not
    // wait: what does not fit now stays in it, in order, and is offered again later.
    class StreamHandover
    {
    public:
        bool empty() const { return next_ == batches_.size(); }

    private:
        friend class IntakeQueue;
        std::vector<Batch> batches_;
        std::size_t next_ = 0;
    };
    // Adds a payload cut as submit_records_waiting cuts it to the end of `into`, without offering it.
    void add_records(StreamHandover& into, QByteArray payload, const std::vector<std::size_t>& starts,
                     const QString& source_ip, const QString& protocol, const Arrival& arrival,
                     const std::function<void()>& on_emergency = {});
    // Offers what `handover` holds, in order, while it fits, never waiting and refusing nothing; true once
    // all of it is in. False also once the queue is closed: the rest is then never taken.
    bool offer_now(StreamHandover& handover);
    // The same, waiting for room (at shutdown).
    void offer_waiting(StreamHandover& handover);

    long long refused_payloads() const { return refused_.load(); }
    // Waits until every payload submitted so far has been handled (tests and benches).
    bool wait_idle(int timeout_ms);
    // Ends the threads after the work already queued.
    void stop();

private:
    // Payloads of one lane, handed over together.
    struct Batch
    {
        QByteArray bytes;
        std::vector<DatagramBatch::Entry> entries;
        QString protocol;
        Arrival arrival;
        std::function<void()> on_emergency;
    };
    using Decisions = std::vector<IntakePipeline::Decision>;

    IntakeQueue(std::shared_ptr<IntakePipeline> pipeline, std::size_t max_bytes);
    static std::size_t cost(const Batch& batch);
    static std::size_t cost(const Decisions& decisions);
    bool offer(Batch batch, bool wait);
    bool offer_kept(Batch& batch);
    BoundedQueue<Batch>& lane_of(const Batch& batch);
    void log_refusal(long long refused, const QString& source_ip, const QString& protocol);
    void examine(const Batch& batch, Decisions& decisions);
    void classify_loop(BoundedQueue<Batch>& lane, bool in_turns);
    void announce_loop();
    void finished(long long units);

    std::shared_ptr<IntakePipeline> pipeline_;
    BoundedQueue<Batch> small_;
    BoundedQueue<Batch> large_;
    BoundedQueue<Decisions> accepted_;

    // The small lane's turns: a batch passes the duplicate filter only after every batch taken before it.
    // No classifier waits for an earlier one: it leaves its decisions in their slot, and whichever thread
    // finds the next slot filled passes every filled slot in order. The slots are bounded in bytes like the
    // queues: a classifier ahead waits while they are full (the one whose turn it is never does, and it
    // frees them); `may_wait` false is the receiving thread's few lines, which never wait.
    void pass_in_turn(std::uint64_t turn, Decisions decisions, bool may_wait = true);
    void pass(Decisions& decisions);
    std::mutex turn_mutex_;
    std::condition_variable turn_room_;
    struct Slot
    {
        Decisions decisions;
        std::size_t bytes;
    };
    std::deque<std::optional<Slot>> slots_; // slots_[k] is turn passed_ + k
    std::uint64_t passed_ = 0;              // small-lane batches that have passed the filter
    std::size_t slot_bytes_ = 0;            // the decisions in slots_
    const std::size_t max_bytes_;
    bool passing_ = false;
    bool stopping_ = false;

    std::atomic<long long> outstanding_{0}; // batches and groups not yet through
    std::mutex idle_mutex_;
    std::condition_variable idle_;

    std::atomic<long long> refused_{0};
    std::atomic<double> last_refusal_log_{-1e9};
};

} // namespace olvane
