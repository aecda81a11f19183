#pragma once

#include "intake/intake_pipeline.h"

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace olvane {

// Hands payloads from the receiving threads to the pipeline, in arrival order, so that reception never
// waits on the database or the log. Three kinds of thread work it: a few decoders recognise chunks of
// payloads side by side (the pure, costly part); one orderer takes their emergency texts chunk by chunk
// in arrival order for the duplicate check and the parse; one storer stores and announces what was
// accepted. So a slow commit holds up neither reception nor the routine traffic behind it, and the
// duplicate check, the log records, the UI messages and the e-mail jobs still follow arrival order.
//
// Both stages are bounded in bytes. A datagram that does not fit is refused, counted and logged (at most
// one WARNING a second, with the running count), never dropped silently; a stream reader waits for room.
class IntakeQueue : public std::enable_shared_from_this<IntakeQueue>
{
public:
    // 64 MiB holds a few seconds of a 100,000 datagrams-per-second flood of syslog-sized lines.
    static constexpr std::size_t DEFAULT_MAX_BYTES = 64 * 1024 * 1024;

    static std::shared_ptr<IntakeQueue> create(std::shared_ptr<IntakePipeline> pipeline,
                                               std::size_t max_bytes = DEFAULT_MAX_BYTES);
    IntakeQueue(const IntakeQueue&) = delete;
    IntakeQueue& operator=(const IntakeQueue&) = delete;

    // For datagram receivers, which must never wait: false when the payload was refused because the queue
    // is full.
    bool submit(QByteArray payload, QString source_ip, QString protocol);
    // The same for a batch of datagrams received together, under one lock: takes them in order while they
    // fit and refuses the rest. Returns how many were taken.
    struct Datagram
    {
        QByteArray payload;
        QString source_ip;
    };
    std::size_t submit_datagrams(std::vector<Datagram>& datagrams, const QString& protocol);
    // For stream readers: waits for room instead, so TCP flow control slows the sender and nothing that
    // was accepted is lost. A payload larger than the whole bound is taken once the queue is empty.
    void submit_waiting(QByteArray payload, QString source_ip, QString protocol);

    long long refused_payloads() const;
    // Waits until every payload submitted so far has been handled (tests and benches).
    bool wait_idle(int timeout_ms);
    // Ends both threads after the work already queued.
    void stop();

private:
    IntakeQueue(std::shared_ptr<IntakePipeline> pipeline, std::size_t max_bytes);
    void log_refusal(long long refused, const QString& source_ip, const QString& protocol);
    void decode_loop();
    void order_loop();
    void store_loop();

    struct Item
    {
        QByteArray payload;
        QString source_ip;
        QString protocol;
    };
    // An emergency record's searchable text, waiting for its turn in the duplicate check.
    struct Candidate
    {
        QString text;
        QString source_ip;
        QString protocol;
    };

    std::shared_ptr<IntakePipeline> pipeline_;
    const std::size_t max_bytes_;

    mutable std::mutex mutex_;
    std::condition_variable items_ready_;
    std::condition_variable items_room_;
    std::condition_variable outcomes_ready_;
    std::condition_variable outcomes_room_;
    std::condition_variable idle_;
    std::deque<Item> items_;
    std::size_t item_bytes_ = 0;
    std::condition_variable chunk_done_;
    std::uint64_t next_chunk_ = 0;    // the number the next chunk taken gets
    std::uint64_t ordered_chunk_ = 0; // the next chunk the orderer wants
    int decoding_ = 0;
    std::map<std::uint64_t, std::vector<Candidate>> decoded_;
    std::size_t decoded_bytes_ = 0; // the texts in decoded_
    std::deque<IntakePipeline::Outcome> outcomes_;
    std::size_t outcome_bytes_ = 0;
    int busy_ = 0; // stages holding work outside the queues
    bool stopping_ = false;
    long long refused_ = 0;
    double last_refusal_log_ = -1e9;
};

} // namespace olvane
