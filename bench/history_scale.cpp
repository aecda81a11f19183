// History at scale: fills a history in one transaction of prepared inserts, then measures, in the real
// program objects under the offscreen platform (or on the X server of DISPLAY with --x11), start-up to the window shown
// and to both listeners bound, idle resident memory, a refresh of the list, the list's update for one newly stored
// event (what each run of the pump with events costs), opening the details of an event, a scroll through the list, the
// CSV export of every row through the Export CSV action (its thread and progress bar) beside the sqlite3 tool's CSV
// output of the same rows, and how soon a call received during the export is on screen.
//
//   olvane_history_scale --events N [--folder DIR] [--x11]
//
// The folder defaults to one under /dev/shm, so filling is not bound by the disk's sync time; reuse it to
// measure again without filling. Prints one JSON line.
#include "app/application.h"
#include "base/email_status.h"
#include "history/csv_export.h"
#include "history/history_database.h"
#include "ui/alert_window.h"
#include "ui/dialogs.h"
#include "ui/history_model.h"
#include "ui/history_tab.h"
#include "ui/main_window.h"
#include "ui/message_pump.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QProgressBar>
#include <QScrollBar>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QUdpSocket>
#include <QWindow>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using namespace olvane;

long long status_kib(const char* field)
{
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : file.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(static_cast<qsizetype>(std::strlen(field))).trimmed().split(' ').first().toLongLong();
    return -1;
}

double mib(long long kib)
{
    return static_cast<double>(kib) / 1024.0;
}

EventRecord sample_event(long long n)
{
    EventRecord event;
    event.received_at = QStringLiteral("2026-12-20 02:05:09 PM");
    event.source_ip = QStringLiteral("192.168.1.10 (UDP)");
    event.dialed = QStringLiteral("911");
    event.result = n % 3 ? QStringLiteral("Emergency Call") : QStringLiteral("Blocked / Failed");
    event.failure_cause = n % 3 ? QString() : QStringLiteral("No channel");
    event.user_name = QStringLiteral("Caller %1").arg(n % 5000);
    event.user_extension = QString::number(1000 + n % 9000);
    event.base_extension = event.user_extension;
    event.extension_id = QString::number(n % 700);
    event.telephone_type = QStringLiteral("TDM");
    event.module = QStringLiteral("1");
    event.port = QString::number(n % 48);
    event.location = QStringLiteral("Building %1, Floor %2").arg(n % 12).arg(n % 9);
    event.email_status = sent_email_status();
    event.raw_message = QStringLiteral("<134>Dec 20 14:05:09 ipo Emergency call blocked! Location:\"Building %1\" "
                                       "Dialled:911 FailCause:\"No channel\" Usr:%2:\"Caller %3\" Extn:%2:%4:TDM:M1P%5 "
                                       "trace=%6")
                            .arg(n % 12)
                            .arg(1000 + n % 9000)
                            .arg(n % 5000)
                            .arg(n % 700)
                            .arg(n % 48)
                            .arg(QString(QLatin1Char('x')).repeated(120));
    return event;
}

// Answers the save dialog with one path and keeps the outcome boxes' texts.
class BenchDialogs : public Dialogs
{
public:
    QString path;
    QStringList boxes;

    void information(QWidget*, const QString& title, const QString& text) override
    {
        boxes << title + QStringLiteral(": ") + text;
    }
    void error(QWidget*, const QString& title, const QString& text) override
    {
        boxes << title + QStringLiteral(": ") + text;
    }
    bool question(QWidget*, const QString&, const QString&) override { return true; }
    void show_information(QWidget* parent, const QString& title, const QString& text) override
    {
        information(parent, title, text);
    }
    void show_error(QWidget* parent, const QString& title, const QString& text) override { error(parent, title, text); }
    std::optional<QString> save_file(QWidget*, const SaveFileRequest&) override { return path; }
};

// One transaction of prepared inserts: the program's own path commits (and syncs) a group at a time, which
// would take hours for ten million rows.
bool fill(const QString& file, long long from, long long to)
{
    sqlite3* db = nullptr;
    if (sqlite3_open(file.toUtf8().constData(), &db) != SQLITE_OK)
        return false;
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO emergency_events (received_at,source_ip,dialed,result,failure_cause,user_name,"
                       "user_extension,base_extension,extension_id,telephone_type,module,port,location,called_number,"
                       "elin,email_status,raw_message) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                       -1, &insert, nullptr);
    bool ok = insert != nullptr;
    for (long long n = from; ok && n <= to; ++n) {
        const EventRecord event = sample_event(n);
        const QString* fields[] = {&event.received_at,    &event.source_ip,      &event.dialed,
                                   &event.result,         &event.failure_cause,  &event.user_name,
                                   &event.user_extension, &event.base_extension, &event.extension_id,
                                   &event.telephone_type, &event.module,         &event.port,
                                   &event.location,       &event.called_number,  &event.elin,
                                   &event.email_status,   &event.raw_message};
        int index = 1;
        for (const QString* field : fields) {
            const QByteArray text = field->toUtf8();
            sqlite3_bind_text(insert, index++, text.constData(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        }
        ok = sqlite3_step(insert) == SQLITE_DONE;
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    ok = sqlite3_exec(db, ok ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
    sqlite3_close(db);
    return ok;
}

double median_ms(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    long long events = 100000;
    QString folder;
    bool x11 = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--x11") == 0)
            x11 = true;
        else if (std::strcmp(argv[i], "--events") == 0 && i + 1 < argc)
            events = std::atoll(argv[++i]);
        else if (std::strcmp(argv[i], "--folder") == 0 && i + 1 < argc)
            folder = QString::fromLocal8Bit(argv[++i]);
    }
    // On the X server of DISPLAY with --x11 (a window manager beside it), as a desk runs it.
    if (!x11)
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (folder.isEmpty())
        folder = QStringLiteral("/dev/shm/olvane-history-%1").arg(events);
    QDir().mkpath(folder);
    const AppPaths paths = AppPaths::in_folder(folder);

    QElapsedTimer timer;
    double fill_seconds = 0;
    {
        HistoryDatabase database(paths.database_file);
        // The highest id, not count(*): that would read the whole table before the program starts.
        const long long present = database.newest_id().value_or(0);
        timer.start();
        if (present < events && !fill(paths.database_file, present + 1, events)) {
            std::fprintf(stderr, "filling the history failed\n");
            return 1;
        }
        fill_seconds = static_cast<double>(timer.elapsed()) / 1000.0;
    }

    timer.start();
    QApplication app(argc, argv);
    auto* root = new MainWindow();
    BenchDialogs dialogs;
    ApplicationOptions options;
    options.paths = paths;
    options.port = 0;
    options.dialogs = &dialogs;
    OlvaneApplication application(root, options);
    root->show();
    while (!root->isVisible() || !root->windowHandle() || !root->windowHandle()->isExposed())
        QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    const double startup_ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    // Bound is what the pump reports from the listeners; drained here rather than waiting for its timer.
    const auto bound = [&] {
        const ListenerStates states = application.listener_states();
        return states.udp == ListenerState::ready && states.tcp == ListenerState::ready;
    };
    while (!bound()) {
        application.pump().drain();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    const double listeners_bound_ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    // Idle: a second of the event loop with nothing arriving.
    QElapsedTimer idle;
    idle.start();
    while (idle.elapsed() < 1000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    const long long rss_after_start = status_kib("VmRSS:");

    HistoryTab* tab = application.history_tab();
    // The list paints, and so reads its rows, only while its page is shown.
    root->notebook()->setCurrentIndex(1);
    QCoreApplication::processEvents();
    std::vector<double> refresh;
    for (int i = 0; i < 5; ++i) {
        timer.start();
        tab->refresh_history();
        // The rows in view are read when painted.
        tab->history_tree()->viewport()->repaint();
        refresh.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    }

    // One new event, as the pump shows it: its row added at the top.
    std::vector<double> append;
    for (int i = 0; i < 5; ++i) {
        application.database()->insert(sample_event(events + 1 + i));
        timer.start();
        tab->show_new_events();
        tab->history_tree()->viewport()->repaint();
        append.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    }

    auto* vertical_bar = tab->findChild<QScrollBar*>(QStringLiteral("history_vertical_scroll_bar"));
    std::vector<double> details;
    for (int i = 0; i < 5; ++i) {
        // The history's row at the top of the list, then that row selected, as an operator would.
        vertical_bar->setValue(static_cast<int>(i * 997 % std::max<long long>(1, events)));
        tab->history_tree()->selectRow(tab->history_tree()->rowAt(0));
        timer.start();
        tab->view_selected_history();
        QCoreApplication::processEvents();
        details.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    }

    // Scroll through the whole list once, as an operator dragging the bar would.
    timer.start();
    const int rows = tab->history_model()->rowCount();
    for (int row = 0; row < rows; row += std::max(1, rows / 200)) {
        vertical_bar->setValue(row);
        tab->history_tree()->viewport()->repaint();
    }
    const double scroll_ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;

    // The Export CSV action, with a call sent to the listener once the export is under way.
    const QString export_path = QDir(folder).filePath(QStringLiteral("export.csv"));
    dialogs.path = export_path;
    dialogs.boxes.clear();
    auto* progress = tab->findChild<QProgressBar*>(QStringLiteral("history_export_progress"));
    QUdpSocket sender;
    timer.start();
    tab->export_csv();
    double alert_ms = -1;
    bool alert_before_end = false;
    QElapsedTimer since_send;
    const int sent_at_rows = static_cast<int>(std::min<long long>(events / 3, 200000));
    while (tab->export_running()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (!since_send.isValid() && progress->value() >= sent_at_rows) {
            sender.writeDatagram("Emergency call blocked! Location:\"Bench Room\" Dialled:911 Usr:201:\"Caller\" "
                                 "Extn:201:12:TDM:M1P2",
                                 QHostAddress::LocalHost, application.udp_port());
            since_send.start();
        }
        if (since_send.isValid() && alert_ms < 0 && !application.alert_windows().open_windows().isEmpty()) {
            alert_ms = static_cast<double>(since_send.nsecsElapsed()) / 1e6;
            alert_before_end = true;
        }
    }
    const double export_ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    while (since_send.isValid() && alert_ms < 0) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (!application.alert_windows().open_windows().isEmpty())
            alert_ms = static_cast<double>(since_send.nsecsElapsed()) / 1e6;
    }
    const bool export_failed =
        dialogs.boxes.isEmpty() || !dialogs.boxes.back().startsWith(QStringLiteral("Export History: History exported"));
    const double export_mib = static_cast<double>(QFile(export_path).size()) / (1024.0 * 1024.0);
    QFile::remove(export_path);
    const long long peak_after_export = status_kib("VmHWM:");

    // The anchor: the sqlite3 tool's CSV of the same rows (no byte-order mark, no customer column).
    const QString tool_path = QDir(folder).filePath(QStringLiteral("sqlite3_tool.csv"));
    QProcess tool;
    tool.setStandardOutputFile(tool_path);
    timer.start();
    tool.start(QStringLiteral("sqlite3"),
               {QStringLiteral("-header"), QStringLiteral("-csv"), paths.database_file,
                QStringLiteral("SELECT * FROM emergency_events WHERE id <= %1 ORDER BY id").arg(events)});
    tool.waitForFinished(-1);
    const double tool_ms = tool.exitCode() == 0 ? static_cast<double>(timer.nsecsElapsed()) / 1e6 : -1;
    QFile::remove(tool_path);

    std::printf("{\"events\":%lld,\"fill_seconds\":%.1f,\"startup_to_window_ms\":%.0f,\"startup_to_listeners_"
                "bound_ms\":%.0f,\"idle_rss_mib\":%.1f,\"refresh_ms_median\":%.2f,\"new_event_ms_median\":%.2f,"
                "\"details_ms_median\":%.1f,\"scroll_200_pages_ms\":%.0f,\"export_ms\":%.0f,\"sqlite3_tool_csv_ms\":"
                "%.0f,\"export_mib\":%.1f,\"export_failed\":%s,\"alert_during_export_ms\":%.0f,\"alert_before_"
                "export_end\":%s,\"peak_rss_after_export_mib\":%.1f,\"rss_end_mib\":%.1f}\n",
                events, fill_seconds, startup_ms, listeners_bound_ms, mib(rss_after_start), median_ms(refresh),
                median_ms(append), median_ms(details), scroll_ms, export_ms, tool_ms, export_mib,
                export_failed ? "true" : "false", alert_ms, alert_before_end ? "true" : "false", mib(peak_after_export),
                mib(status_kib("VmRSS:")));
    std::fflush(stdout);
    std::_Exit(0);
}
