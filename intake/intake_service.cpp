#include "intake/intake_service.h"

#include "intake/intake_queue.h"

namespace olvane {

namespace {

// The lanes hand what they still hold to the closed store, which journals it at once.
constexpr int CLOSE_IDLE_WAIT_MS = 1000;

} // namespace

IntakeService::IntakeService(std::shared_ptr<HistoryDatabase> database, std::shared_ptr<MessageQueue> messages,
                             IntakePipeline::AutoSend auto_send, IntakePipeline::AlertJobStarter start_alert_job,
                             const IntakeServiceOptions& options)
    : pipeline_(std::make_shared<IntakePipeline>(std::move(database), messages, std::move(auto_send),
                                                 std::move(start_alert_job), IntakePipeline::Clock{},
                                                 options.store_deadline)),
      queue_(IntakeQueue::create(pipeline_,
                                 options.queue_bytes > 0 ? options.queue_bytes : IntakeQueue::DEFAULT_MAX_BYTES)),
      listeners_(queue_, std::move(messages), options.port, options.listen_ip, options.timings)
{
}

IntakeService::~IntakeService()
{
    listeners_.stop();
    queue_->stop();
}

void IntakeService::start()
{
    start_udp();
    start_tcp();
}

void IntakeService::start_udp()
{
    listeners_.start_udp();
}

void IntakeService::start_tcp()
{
    listeners_.start_tcp();
}

void IntakeService::stop_listening()
{
    listeners_.stop();
}

std::size_t IntakeService::flush_on_close()
{
    // Payloads already taken in are still stored; nothing new is taken.
    queue_->stop();
    // Every accepted call ends up in the history or in the journal, whatever holds the history now.
    const std::size_t journaled = pipeline_->flush_on_close();
    queue_->wait_idle(CLOSE_IDLE_WAIT_MS);
    return journaled;
}

std::uint16_t IntakeService::udp_port() const
{
    return listeners_.shared()->udp_port.load();
}

std::uint16_t IntakeService::tcp_port() const
{
    return listeners_.shared()->tcp_port.load();
}

long long IntakeService::discarded_messages() const
{
    return pipeline_->discarded_messages();
}

long long IntakeService::refused_payloads() const
{
    return queue_->refused_payloads();
}

} // namespace olvane
