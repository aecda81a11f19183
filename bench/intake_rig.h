#pragma once

// The real intake on 127.0.0.1 over a history file in a temporary folder, as the load benches use it:
// pipeline, queue and listeners on free ports, automatic e-mail off.

#include "base/message_queue.h"
#include "history/history_database.h"
#include "intake/intake_queue.h"
#include "intake/intake_service.h"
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
        service.start_udp();
        if (with_tcp)
            service.start_tcp();
        while (udp_port() == 0 || (with_tcp && tcp_port() == 0))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    std::uint16_t udp_port() const { return service.udp_port(); }
    std::uint16_t tcp_port() const { return service.tcp_port(); }

    QTemporaryDir folder;
    std::shared_ptr<HistoryDatabase> database =
        std::make_shared<HistoryDatabase>(QDir(folder.path()).filePath(QStringLiteral("bench.db")));
    std::shared_ptr<MessageQueue> messages = std::make_shared<MessageQueue>();
    std::shared_ptr<SettingsHolder> settings = std::make_shared<SettingsHolder>();
    IntakeService service{database, messages, auto_send_in_effect(settings), IntakePipeline::AlertJobStarter{},
                          on_loopback()};

private:
    static IntakeServiceOptions on_loopback()
    {
        IntakeServiceOptions options;
        options.port = 0;
        options.listen_ip = "127.0.0.1";
        return options;
    }
};

} // namespace olvane::bench
