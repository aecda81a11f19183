#pragma once

// The real intake on 127.0.0.1 over a history file in a temporary folder, as the load benches use it:
// pipeline, queue and listeners on free ports, automatic e-mail off.

#include "base/message_queue.h"
#include "history/history_database.h"
#include "intake/intake_pipeline.h"
#include "intake/intake_queue.h"
#include "intake/syslog_listeners.h"
#include "notify/notification_settings.h"
#include "platform/heap_tuning.h"

#include <QDir>
#include <QTemporaryDir>

#include <chrono>
#include <memory>
#include <thread>

namespace olvane::bench {

struct IntakeRig
{
    // Starts the UDP listener, and the TCP acceptor too when asked, and waits until they listen.
    explicit IntakeRig(bool with_tcp)
    {
        // As the program does at start.
        return_large_buffers_to_the_system();
        listeners.start_udp();
        if (with_tcp)
            listeners.start_tcp();
        while (listeners.shared()->udp_port == 0 || (with_tcp && listeners.shared()->tcp_port == 0))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    std::uint16_t udp_port() const { return listeners.shared()->udp_port; }
    std::uint16_t tcp_port() const { return listeners.shared()->tcp_port; }

    QTemporaryDir folder;
    std::shared_ptr<HistoryDatabase> database =
        std::make_shared<HistoryDatabase>(QDir(folder.path()).filePath(QStringLiteral("bench.db")));
    std::shared_ptr<MessageQueue> messages = std::make_shared<MessageQueue>();
    std::shared_ptr<SettingsHolder> settings = std::make_shared<SettingsHolder>();
    std::shared_ptr<IntakePipeline> pipeline = std::make_shared<IntakePipeline>(
        database, messages, auto_send_in_effect(settings), IntakePipeline::AlertJobStarter{});
    std::shared_ptr<IntakeQueue> intake = IntakeQueue::create(pipeline);
    SyslogListeners listeners{intake, messages, 0, "127.0.0.1"};
};

} // namespace olvane::bench
