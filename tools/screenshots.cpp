// Renders the main window after a full test, and the alert window it opened, to PNG files; then each option of
// the "Alerting" group and the list of active alerts. Runs on the offscreen platform, on a screen the size of a desk's,
// with a temporary data folder and a free port, so nothing of the operator's is touched.

#include "alerting/link_supervisor.h"
#include "app/application.h"
#include "base/diagnostic_log.h"
#include "base/email_status.h"
#include "history/alert_acknowledgements.h"
#include "history/history_database.h"
#include "intake/event_parsing.h"
#include "intake/full_test.h"
#include "notify/notification_settings.h"
#include "notify/settings_store.h"
#include "ui/active_alerts.h"
#include "ui/alert_window.h"
#include "ui/dialogs.h"
#include "ui/history_tab.h"
#include "ui/main_window.h"
#include "ui/message_pump.h"
#include "ui/monitor_tab.h"
#include "ui/settings_tab.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>

namespace {

// Answers yes and shows nothing; any box but the confirmation of a save is printed, since it means the run
// went wrong.
class QuietDialogs : public olvane::Dialogs
{
public:
    void information(QWidget*, const QString& title, const QString& text) override
    {
        if (title != QLatin1String("Settings"))
            report(title, text);
    }
    void error(QWidget*, const QString& title, const QString& text) override { report(title, text); }
    bool question(QWidget*, const QString&, const QString&) override { return true; }
    void show_information(QWidget*, const QString& title, const QString& text) override { report(title, text); }
    void show_error(QWidget*, const QString& title, const QString& text) override { report(title, text); }
    std::optional<QString> save_file(QWidget*, const SaveFileRequest&) override { return std::nullopt; }
    // The question before closing, when set; else the yes of question().
    std::function<bool(QWidget*, const QString&, const QString&)> close_question;
    bool confirm_close(QWidget* parent, const QString& title, const QString& text) override
    {
        return close_question ? close_question(parent, title, text) : question(parent, title, text);
    }

private:
    static void report(const QString& title, const QString& text)
    {
        std::fprintf(stderr, "%s: %s\n", qPrintable(title), qPrintable(text));
    }
};

bool wait_for(olvane::OlvaneApplication& app, const std::function<bool()>& condition)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 10000) {
        app.pump().drain();
        if (condition())
            return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
    return false;
}

[[noreturn]] void finish(int status)
{
    std::fflush(stdout);
    std::fflush(stderr);
    // Listener threads are detached; leave without running destructors under them.
    std::_Exit(status);
}

// A screen of a desk, not the offscreen platform's square, so the windows sit as on a real desktop.
QByteArray desk_screen_platform(const QTemporaryDir& folder)
{
    const QString file = folder.filePath(QStringLiteral("desk_screen.json"));
    QFile config(file);
    if (!config.open(QIODevice::WriteOnly) ||
        config.write(R"({"screens": [{"name": "desk", "x": 0, "y": 0, "width": 1920, "height": 1080,)"
                     R"( "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})") < 0)
        return "offscreen";
    return "offscreen:configfile=" + QFile::encodeName(file);
}

// The steady clock of the program, set ahead by the link's render to stand for a long silence.
qint64 clock_ahead_ms = 0;
qint64 screenshot_clock_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count() + clock_ahead_ms;
}

void save_image(QWidget* widget, const QString& output, const QString& name)
{
    QCoreApplication::processEvents();
    const QString file = QDir(output).filePath(name);
    if (!widget || !widget->grab().save(file)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
        finish(1);
    }
    std::printf("%s\n", qPrintable(file));
}

// Ticks the named options on the settings page and saves them, as an operator would.
void turn_on(olvane::OlvaneApplication& app, std::initializer_list<const char*> checks)
{
    for (const char* name : checks) {
        auto* box = app.settings_tab()->findChild<QCheckBox*>(QLatin1String(name));
        if (!box) {
            std::fprintf(stderr, "no option %s on the settings page\n", name);
            finish(1);
        }
        box->setChecked(true);
    }
    app.settings_tab()->save_email_settings();
}

olvane::AlertWindow* newest_alert(olvane::OlvaneApplication& app)
{
    const QList<olvane::AlertWindow*> open = app.alert_windows().open_windows();
    if (open.isEmpty()) {
        std::fprintf(stderr, "no alert window is open\n");
        finish(1);
    }
    return open.back();
}

void render_test_alert(olvane::OlvaneApplication& app, const QString& output)
{
    turn_on(app, {"mark_test_alerts_check"});
    app.show_alert(std::nullopt, olvane::parse_emergency_message(QString::fromLatin1(olvane::FULL_TEST_RECORD),
                                                                 QStringLiteral("127.0.0.1 (UDP)")));
    save_image(newest_alert(app), output, QStringLiteral("test_alert.png"));
}

void render_large_alert_text(olvane::OlvaneApplication& app, const QString& output)
{
    turn_on(app, {"large_alert_text_check"});
    olvane::EventRecord event;
    event.received_at = QStringLiteral("2026-12-14 10:42:17 AM");
    event.source_ip = QStringLiteral("10.20.0.5 (UDP)");
    event.dialed = QStringLiteral("911");
    event.result = QStringLiteral("Connected");
    event.user_name = QStringLiteral("Radiology Nurse Station");
    event.user_extension = QStringLiteral("218");
    event.location = QStringLiteral("Building A, Floor 2, Room 214");
    event.telephone_type = QStringLiteral("9608");
    event.module = QStringLiteral("1");
    event.port = QStringLiteral("7");
    app.show_alert(std::nullopt, event);
    save_image(newest_alert(app), output, QStringLiteral("large_alert_text.png"));
}

// The real question of a close request, drawn instead of asked; the answer is "Keep Running".
void render_confirm_close(olvane::OlvaneApplication& app, QuietDialogs& dialogs, const QString& output)
{
    turn_on(app, {"confirm_close_check"});
    bool asked = false;
    dialogs.close_question = [&](QWidget* parent, const QString& title, const QString& text) {
        asked = true;
        std::unique_ptr<QMessageBox> box = olvane::close_question_box(parent, title, text);
        box->show();
        save_image(box.get(), output, QStringLiteral("confirm_close.png"));
        return false;
    };
    app.root()->close();
    dialogs.close_question = nullptr;
    if (!asked || !app.root()->isVisible()) {
        std::fprintf(stderr, "the close request did not ask\n");
        finish(1);
    }
}

// Earlier calls acknowledged by the desk's operators, in the history list and in one call's details.
void render_acknowledged_details(olvane::OlvaneApplication& app, const olvane::AppPaths& paths, const QString& output)
{
    turn_on(app, {"record_acknowledgements_check", "record_ack_details_check"});
    const struct
    {
        qint64 id;
        const char* at;
        const char* user;
        const char* how;
    } acknowledged[] = {
        {1, "2026-12-11 07:11:52 AM", "frontdesk", olvane::ENDED_BY_BUTTON},
        {2, "2026-12-12 08:13:31 AM", "rn.station2", olvane::ENDED_BY_WINDOW_CLOSED},
        {3, "2026-12-13 09:14:40 AM", "security", olvane::ENDED_BY_BUTTON},
    };
    for (const auto& row : acknowledged)
        olvane::record_acknowledgement(
            paths.database_file, row.id, QString::fromLatin1(row.at),
            olvane::AcknowledgementDetails{QString::fromLatin1(row.user), QString::fromLatin1(row.how)});
    olvane::HistoryTab* history = app.history_tab();
    history->refresh_history();
    app.root()->notebook()->setCurrentWidget(history);
    // Wide enough for every column, so the new one at the right end is in the picture.
    QTableView* list = history->history_tree();
    const QSize before = app.root()->size();
    app.root()->resize(std::max(before.width(), before.width() + list->horizontalScrollBar()->maximum()),
                       before.height());
    save_image(app.root(), output, QStringLiteral("acknowledged_history.png"));
    app.root()->resize(before);

    // The second row from the top: the newest earlier call.
    list->selectionModel()->select(list->model()->index(1, 0),
                                   QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    history->view_selected_history();
    save_image(app.root()->findChild<QWidget*>(QStringLiteral("details_window")), output,
               QStringLiteral("acknowledged_details.png"));
    app.root()->notebook()->setCurrentIndex(0);
}

// The list of active alerts holding the calls still open and a few more, with the repeat on and so "Silence"
// beside both counts. The clock moves on between the calls, so each shows its own wait.
void render_alert_list(olvane::OlvaneApplication& app, const QString& output)
{
    turn_on(app, {"alert_list_check", "repeat_alarm_check"});
    const struct
    {
        const char* time;
        const char* user;
        const char* extension;
        const char* location;
    } calls[] = {{"2026-12-14 10:51:12 AM", "Radiology Nurse Station", "218", "Building A, Floor 2"},
                 {"2026-12-14 10:53:47 AM", "Parking Garage Phone", "235", "Garage Level P1"},
                 {"2026-12-14 10:54:05 AM", "Front Desk", "201", "Building A, Lobby"}};
    for (const auto& call : calls) {
        clock_ahead_ms += 95'000;
        olvane::EventRecord event;
        event.received_at = QString::fromLatin1(call.time);
        event.source_ip = QStringLiteral("10.20.0.5 (UDP)");
        event.dialed = QStringLiteral("911");
        event.user_name = QString::fromLatin1(call.user);
        event.user_extension = QString::fromLatin1(call.extension);
        event.location = QString::fromLatin1(call.location);
        app.show_alert(std::nullopt, event);
    }
    clock_ahead_ms += 18'000;
    auto* list = app.root()->findChild<olvane::ActiveAlerts*>();
    if (!list) {
        std::fprintf(stderr, "no list of active alerts\n");
        finish(1);
    }
    list->refresh();
    list->view()->selectRow(1);
    app.root()->notebook()->setCurrentIndex(0);
    save_image(app.root(), output, QStringLiteral("alert_list.png"));
}

// An alert that an earlier run left unacknowledged, as it opens again at start.
void render_earlier_run_alert(const QString& output)
{
    olvane::EventRecord event;
    event.received_at = QStringLiteral("2026-12-14 11:42:07 PM");
    event.source_ip = QStringLiteral("10.20.0.5 (UDP)");
    event.dialed = QStringLiteral("911");
    event.result = QStringLiteral("Connected");
    event.user_name = QStringLiteral("Front Desk");
    event.user_extension = QStringLiteral("201");
    event.location = QStringLiteral("Building A, Floor 1");
    event.telephone_type = QStringLiteral("9608");
    event.module = QStringLiteral("1");
    event.port = QStringLiteral("4");
    auto earlier = std::make_unique<olvane::AlertWindow>(event, QStringLiteral("Harbor Point Medical Center"));
    earlier->mark_earlier_run();
    earlier->show();
    save_image(earlier.get(), output, QStringLiteral("alert_earlier_run.png"));
}

// Last: the silence is shown by setting the program's clock ahead, which every later time would see too.
void render_link_supervision(olvane::OlvaneApplication& app, const QString& output)
{
    turn_on(app, {"supervise_link_check"});
    app.link_supervisor().check(); // watching from now
    clock_ahead_ms += (olvane::AlertingSettings::DEFAULT_SUPERVISE_MINUTES * 60 + 5) * 1000;
    app.link_supervisor().check();
    if (app.link_supervisor().silent_minutes() == 0) {
        std::fprintf(stderr, "the link supervision saw no silence\n");
        finish(1);
    }
    app.root()->notebook()->setCurrentIndex(0);
    save_image(app.root(), output, QStringLiteral("link_supervision.png"));
}

// Each option of the "Alerting" group on its own image, turned on one after the other.
void render_alerting_options(olvane::OlvaneApplication& app, QuietDialogs& dialogs, const olvane::AppPaths& paths,
                             const QString& output)
{
    // The group's image above ticked options that are not saved.
    for (QCheckBox* box : app.settings_tab()->findChildren<QCheckBox*>()) {
        if (box->parentWidget()->objectName() == QLatin1String("alerting_group"))
            box->setChecked(false);
    }
    render_test_alert(app, output);
    render_large_alert_text(app, output);
    render_confirm_close(app, dialogs, output);
    render_acknowledged_details(app, paths, output);
    render_alert_list(app, output);
    render_earlier_run_alert(output);
    render_link_supervision(app, output);
}

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir screen_folder;
    qputenv("QT_QPA_PLATFORM", desk_screen_platform(screen_folder));
    QApplication qt_application(argc, argv);
    const QString output = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("docs/images");
    if (!QDir().mkpath(output)) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(output));
        return 1;
    }

    QTemporaryDir data_folder;
    const olvane::AppPaths paths = olvane::AppPaths::in_folder(data_folder.path());
    olvane::configure_logging(paths.log_file);
    olvane::NotificationSettings settings;
    settings.customer_name = QStringLiteral("Harbor Point Medical Center");
    olvane::write_settings_file(paths.settings_file, settings);
    {
        // A few earlier calls, so the history page has rows to show.
        olvane::HistoryDatabase history(paths.database_file);
        const QStringList names{QStringLiteral("Front Desk"), QStringLiteral("Radiology Nurse Station"),
                                QStringLiteral("Parking Garage Phone")};
        const QStringList statuses{
            olvane::sent_email_status(), olvane::not_enabled_email_status(),
            olvane::failed_email_status(QStringLiteral("Complete these settings: SMTP server."))};
        for (int i = 0; i < names.size(); ++i) {
            olvane::EventRecord event;
            event.received_at = QStringLiteral("2026-12-1%1 0%2:1%1:0%2 AM").arg(i + 1).arg(i + 7);
            event.source_ip = QStringLiteral("10.20.0.5 (UDP)");
            event.dialed = QStringLiteral("911");
            event.result = i == 2 ? QStringLiteral("Blocked / Failed") : QStringLiteral("Connected");
            event.user_name = names[i];
            event.user_extension = QString::number(201 + i * 17);
            event.location = QStringLiteral("Building A, Floor %1").arg(i + 1);
            event.email_status = statuses[i];
            event.raw_message = QStringLiteral("Emergency call Dialled:911");
            history.insert(event);
        }
    }

    QuietDialogs dialogs;
    olvane::ApplicationOptions options;
    options.paths = paths;
    options.port = 0;
    options.dialogs = &dialogs;
    options.alerting.monotonic_ms = screenshot_clock_ms;
    auto* window = new olvane::MainWindow();
    olvane::OlvaneApplication app(window, options);
    window->show();

    const auto both_ready = [&app] {
        const olvane::ListenerStates states = app.listener_states();
        return states.udp == olvane::ListenerState::ready && states.tcp == olvane::ListenerState::ready;
    };
    if (!wait_for(app, both_ready)) {
        std::fprintf(stderr, "the listeners did not start\n");
        finish(1);
    }
    app.monitor_tab()->test_system();
    if (!wait_for(app, [&app] { return !app.alert_windows().open_windows().isEmpty(); })) {
        std::fprintf(stderr, "the full test opened no alert\n");
        finish(1);
    }
    QCoreApplication::processEvents();

    const QString main_file = QDir(output).filePath(QStringLiteral("main_window.png"));
    const QString alert_file = QDir(output).filePath(QStringLiteral("alert_window.png"));
    const bool saved =
        window->grab().save(main_file) && app.alert_windows().open_windows().constFirst()->grab().save(alert_file);
    if (!saved) {
        std::fprintf(stderr, "cannot write the images to %s\n", qPrintable(output));
        finish(1);
    }
    std::printf("%s\n%s\n", qPrintable(main_file), qPrintable(alert_file));

    // The other pages and the diagnostics window, each on its own image.
    const auto save_page = [&](int index, const QString& name) {
        window->notebook()->setCurrentIndex(index);
        QCoreApplication::processEvents();
        const QString file = QDir(output).filePath(name);
        if (!window->grab().save(file)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
            finish(1);
        }
        std::printf("%s\n", qPrintable(file));
    };
    save_page(1, QStringLiteral("history_tab.png"));
    save_page(2, QStringLiteral("settings_tab.png"));
    {
        // The "Alerting" group as a site might fill it in (shown only, never saved).
        QWidget* group = window->findChild<QWidget*>(QStringLiteral("alerting_group"));
        const auto check = [window](const char* name) {
            if (auto* box = window->findChild<QCheckBox*>(QLatin1String(name)))
                box->setChecked(true);
        };
        const auto type = [window](const char* name, const QString& text) {
            if (auto* entry = window->findChild<QLineEdit*>(QLatin1String(name)))
                entry->setText(text);
        };
        check("repeat_alarm_check");
        check("escalation_email_check");
        check("record_acknowledgements_check");
        check("webhook_check");
        type("escalation_recipients_entry",
             QStringLiteral("facilities@harborpoint.example, security@harborpoint.example"));
        type("webhook_url_entry", QStringLiteral("https://alerts.harborpoint.example/olvane"));
        QCoreApplication::processEvents();
        const QString file = QDir(output).filePath(QStringLiteral("alerting_group.png"));
        if (!group || !group->grab().save(file)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
            finish(1);
        }
        std::printf("%s\n", qPrintable(file));
    }
    window->notebook()->setCurrentIndex(0);
    app.monitor_tab()->diagnostics_button()->click();
    QCoreApplication::processEvents();
    QWidget* diagnostics = window->findChild<QWidget*>(QStringLiteral("diagnostics_window"));
    const QString diagnostics_file = QDir(output).filePath(QStringLiteral("diagnostics_window.png"));
    if (!diagnostics || !diagnostics->grab().save(diagnostics_file)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(diagnostics_file));
        finish(1);
    }
    std::printf("%s\n", qPrintable(diagnostics_file));
    render_alerting_options(app, dialogs, paths, output);
    app.close();
    finish(0);
}
