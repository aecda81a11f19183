#pragma once

#include "base/message_queue.h"
#include "history/history_database.h"
#include "intake/intake_queue.h"
#include "intake/intake_service.h"
#include "notify/notification_settings.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait_until.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace olvane::testing {

// The whole intake on a real history file: both listeners on free ports of 127.0.0.1, the intake queue,
// the pipeline with automatic e-mail on, and a record of the alert jobs it started and the UI messages it
// posted. Everything is stopped when the rig goes.
class IntakeRig
{
public:
    struct StartedJob
    {
        std::optional<qint64> id;
        EventRecord event;
        std::shared_ptr<LateRowStatus> late_row;
    };

    // The store deadline is long unless a test is about it, so a slow disk on a busy test machine cannot
    // turn an ordinary event into one announced before it was stored.
    explicit IntakeRig(ListenerTimings timings = {}, std::uint16_t port = 0,
                       std::chrono::milliseconds store_deadline = std::chrono::seconds(60), std::size_t queue_bytes = 0)
    {
        NotificationSettings with_email;
        with_email.auto_send = true;
        settings = std::make_shared<SettingsHolder>(with_email);
        auto jobs = jobs_;
        IntakeServiceOptions options;
        options.port = port;
        options.listen_ip = "127.0.0.1";
        options.timings = timings;
        options.store_deadline = store_deadline;
        options.queue_bytes = queue_bytes;
        service = std::make_unique<IntakeService>(
            database, messages, auto_send_in_effect(settings),
            [jobs](std::optional<qint64> id, const EventRecord& event, std::shared_ptr<LateRowStatus> late_row) {
                std::lock_guard lock(jobs->mutex);
                jobs->started.push_back({id, event, std::move(late_row)});
            },
            options);
        pipeline = service->pipeline();
        intake = service->queue();
        listeners = &service->listeners();
    }
    IntakeRig(const IntakeRig&) = delete;
    IntakeRig& operator=(const IntakeRig&) = delete;

    // Starts both listeners; true once both listen.
    bool start()
    {
        service->start();
        return wait_until([&] { return udp_port() != 0 && tcp_port() != 0; }, std::chrono::seconds(5));
    }
    std::uint16_t udp_port() const { return service->udp_port(); }
    std::uint16_t tcp_port() const { return service->tcp_port(); }

    // Every event message posted so far, in order.
    std::vector<EventMessage> events()
    {
        statuses();
        return events_;
    }
    // Every listener status message posted so far, in order.
    std::vector<ListenerStatusMessage> statuses()
    {
        for (auto& message : messages->take_all()) {
            if (auto* event = std::get_if<EventMessage>(&message))
                events_.push_back(std::move(*event));
            else if (auto* status = std::get_if<ListenerStatusMessage>(&message))
                statuses_.push_back(std::move(*status));
        }
        return statuses_;
    }
    std::vector<StartedJob> jobs() const
    {
        std::lock_guard lock(jobs_->mutex);
        return jobs_->started;
    }

    TempFolder folder;
    LogCapture log;
    std::shared_ptr<HistoryDatabase> database =
        std::make_shared<HistoryDatabase>(folder.file(QStringLiteral("history.db")));
    std::shared_ptr<MessageQueue> messages = std::make_shared<MessageQueue>();
    std::shared_ptr<SettingsHolder> settings;
    std::unique_ptr<IntakeService> service;
    // The service's parts, for tests that reach into one of them.
    std::shared_ptr<IntakePipeline> pipeline;
    std::shared_ptr<IntakeQueue> intake;
    SyslogListeners* listeners = nullptr;

private:
    struct Jobs
    {
        std::mutex mutex;
        std::vector<StartedJob> started;
    };
    std::shared_ptr<Jobs> jobs_ = std::make_shared<Jobs>();
    std::vector<EventMessage> events_;
    std::vector<ListenerStatusMessage> statuses_;
};

} // namespace olvane::testing
