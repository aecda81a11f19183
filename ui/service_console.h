#pragma once

#include "console/console_client.h"
#include "ui/listener_state.h"
#include "ui/message_pump.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QLabel;

namespace olvane {

class EventScreen;

// The red keep-on-top window shown while the service cannot be reached. Like the link trouble's window it has
// no parent widget, is shown without taking the keyboard and ignores the title bar's close; it goes only when
// the console is attached again.
class ServiceDownWindow : public QWidget
{
    Q_OBJECT

public:
    static constexpr const char* TEXT = "The Olvane service is not running: 911 calls are not being received";

    explicit ServiceDownWindow(QWidget* parent = nullptr);
    QLabel* message_label() const { return message_; }
    // Why, in the log's words, below the text.
    void show_reason(const QString& reason);

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    QLabel* message_ = nullptr;
    QLabel* reason_ = nullptr;
};

struct ServiceConsoleHooks
{
    // The sound of the red window, rung as it opens and again every ring_interval_ms while it stays.
    std::function<void()> ring;
    int ring_interval_ms = 30 * 1000;
};

// The desktop program as a console of the service: the calls the service announces go to the same screen as
// calls heard here; an acknowledgement here goes to the service, which records it; one made in another
// console closes the call here without recording it again. GUI thread only.
class ServiceConsole : public QObject
{
    Q_OBJECT

public:
    // client: attached already, whose greeting's calls are shown at once, or still trying (the red window
    // shows at once).
    ServiceConsole(EventScreen& screen, std::unique_ptr<ConsoleClient> client, ServiceConsoleHooks hooks,
                   QObject* parent = nullptr);
    ~ServiceConsole() override;
    Q_DISABLE_COPY_MOVE(ServiceConsole)

    ConsoleClient& client() const { return *client_; }
    bool attached() const { return client_->is_attached(); }
    // The service's listener states, as it last told them; not yet known while detached.
    ListenerStates listener_states() const;
    // The routine messages the service discarded, as it last told them.
    long long discarded_messages() const { return status_.discarded; }
    // "Service: running since …", or that it is not running.
    QString diagnostics_line() const;
    // Null while attached.
    ServiceDownWindow* down_window() const { return down_.data(); }

    // Tries the service at socket for up to wait_ms, running the event loop meanwhile; the attached client,
    // a client still trying when the channel is held by a server that is not the service, or null when no
    // service greets in time.
    static std::unique_ptr<ConsoleClient> attach(const QString& socket, int wait_ms);

private:
    struct Followed
    {
        qint64 started_ms = 0;
        qint64 service_key = 0;
        std::optional<qint64> event_id;
    };
    void take_hello(const ConsoleHello& hello);
    void show_calls(const std::vector<ConsoleCall>& calls);
    void follow(const std::vector<quint64>& keys, const std::vector<const ConsoleCall*>& calls);
    void take_ack(const ConsoleAck& ack);
    void acknowledged_here(quint64 local_key);
    void take_status(const ConsoleStatus& status);
    void lost(const QString& reason);
    // Closes the calls of these local keys without telling the service.
    void close_quietly(const std::vector<quint64>& keys);
    void note_windows();

    EventScreen& screen_;
    std::unique_ptr<ConsoleClient> client_;
    ServiceConsoleHooks hooks_;
    // By the key the screen follows the call by.
    std::map<quint64, Followed> followed_;
    // The current service run's keys to the screen's.
    std::map<qint64, quint64> by_service_key_;
    // Acknowledged here while the service could not be told: told once it is back.
    std::vector<Followed> unsent_acks_;
    // Which followed calls had a window when last looked at: how an acknowledgement was made.
    std::map<quint64, bool> had_window_;
    qint64 started_ms_ = 0;
    ConsoleStatus status_;
    bool closing_quietly_ = false;
    QPointer<ServiceDownWindow> down_;
    QTimer ring_again_;
};

} // namespace olvane
