#pragma once

#include "base/constants.h"
#include "intake/event_store.h"
#include "intake/intake_pipeline.h"
#include "intake/syslog_listeners.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace olvane {

class HistoryDatabase;
class IntakeQueue;
class MessageQueue;

// Where the intake listens and how long it waits; what the program, its tests and its benches differ in.
struct IntakeServiceOptions
{
    // 0 binds a free port; udp_port() and tcp_port() then tell which.
    std::uint16_t port = LISTEN_PORT;
    const char* listen_ip = LISTEN_IP;
    ListenerTimings timings;
    // How long announcing waits for an event's row.
    std::chrono::milliseconds store_deadline = EventStore::DEADLINE;
    // The intake queue's bound in bytes (tests that fill it); 0 is its default.
    std::size_t queue_bytes = 0;
};

// The whole intake, assembled in one place: the pipeline, the intake queue that runs its stages and the
// two listeners that feed it. Stops listening and ends the queue's threads when it goes.
class IntakeService
{
public:
    IntakeService(std::shared_ptr<HistoryDatabase> database, std::shared_ptr<MessageQueue> messages,
                  IntakePipeline::AutoSend auto_send, IntakePipeline::AlertJobStarter start_alert_job,
                  const IntakeServiceOptions& options = {});
    ~IntakeService();
    IntakeService(const IntakeService&) = delete;
    IntakeService& operator=(const IntakeService&) = delete;

    // Starts both listeners; they bind in the background.
    void start();
    void start_udp();
    void start_tcp();
    // Stops listening and wakes the listeners; does not wait. What was taken in is still handled.
    void stop_listening();
    // The program closes (after stop_listening): the payloads taken in are stored or journaled, the events
    // waiting to be stored are stored within the close deadline or journaled, and what the lanes still
    // hold is given a moment to reach the journal. Returns how many events the store journaled.
    std::size_t flush_on_close();

    // The bound ports, 0 until listening.
    std::uint16_t udp_port() const;
    std::uint16_t tcp_port() const;
    long long discarded_messages() const;
    long long refused_payloads() const;

    const std::shared_ptr<ListenerShared>& shared() const { return listeners_.shared(); }
    const std::shared_ptr<IntakePipeline>& pipeline() const { return pipeline_; }
    const std::shared_ptr<IntakeQueue>& queue() const { return queue_; }
    SyslogListeners& listeners() { return listeners_; }

private:
    std::shared_ptr<IntakePipeline> pipeline_;
    std::shared_ptr<IntakeQueue> queue_;
    SyslogListeners listeners_;
};

} // namespace olvane
