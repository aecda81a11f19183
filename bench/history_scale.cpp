// History at scale: fills a history through the real insert path, then measures, in the real program
// objects under the offscreen platform, start-up to the window shown, a refresh of the list, the list's
// update for one newly stored event (what each run of the pump with events costs), opening the details of
// an event, the CSV export of every row, and resident memory.
//
//   olvane_history_scale --events N [--folder DIR]
//
// The folder defaults to one under /dev/shm, so filling is not bound by the disk's sync time; reuse it to
// measure again without filling. Prints one JSON line.
#include "app/application.h"
#include "base/email_status.h"
#include "history/csv_export.h"
#include "history/history_database.h"
#include "ui/history_model.h"
#include "ui/history_tab.h"
#include "ui/main_window.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QWindow>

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

double median_ms(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    long long events = 100000;
    QString folder;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--events") == 0)
            events = std::atoll(argv[i + 1]);
        else if (std::strcmp(argv[i], "--folder") == 0)
            folder = QString::fromLocal8Bit(argv[i + 1]);
    }
    if (folder.isEmpty())
        folder = QStringLiteral("/dev/shm/olvane-history-%1").arg(events);
    QDir().mkpath(folder);
    const AppPaths paths = AppPaths::in_folder(folder);

    QElapsedTimer timer;
    double fill_seconds = 0;
    {
        HistoryDatabase database(paths.database_file);
        const long long present = database.count();
        timer.start();
        for (long long n = present + 1; n <= events; ++n)
            database.insert(sample_event(n));
        fill_seconds = static_cast<double>(timer.elapsed()) / 1000.0;
    }

    timer.start();
    QApplication app(argc, argv);
    auto* root = new MainWindow();
    ApplicationOptions options;
    options.paths = paths;
    options.port = 0;
    OlvaneApplication application(root, options);
    root->show();
    while (!root->isVisible() || !root->windowHandle() || !root->windowHandle()->isExposed())
        QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    const double startup_ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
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

    // The part of a refresh that is the read of every id.
    std::vector<double> ids_read;
    for (int i = 0; i < 5; ++i) {
        timer.start();
        application.database()->fetch_ids();
        ids_read.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    }

    std::vector<double> details;
    for (int i = 0; i < 5; ++i) {
        tab->history_tree()->selectRow(i * 997 % std::max<long long>(1, events));
        timer.start();
        tab->view_selected_history();
        QCoreApplication::processEvents();
        details.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    }

    // Scroll through the whole list once, as an operator dragging the bar would.
    timer.start();
    const int rows = tab->history_model()->rowCount();
    for (int row = 0; row < rows; row += std::max(1, rows / 200)) {
        tab->history_tree()->scrollTo(tab->history_model()->index(row, 0));
        tab->history_tree()->viewport()->repaint();
    }
    const double scroll_ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;

    const QString export_path = QDir(folder).filePath(QStringLiteral("export.csv"));
    timer.start();
    const auto newest = application.database()->newest_id();
    const auto failure =
        newest ? export_history_csv(export_path, *application.database(), *newest, QStringLiteral("Bench Site"))
               : std::optional<QString>(QStringLiteral("empty history"));
    const double export_ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    const double export_mib = static_cast<double>(QFile(export_path).size()) / (1024.0 * 1024.0);
    QFile::remove(export_path);

    std::printf("{\"events\":%lld,\"fill_seconds\":%.1f,\"startup_to_window_ms\":%.0f,\"refresh_ms_median\":%.1f,"
                "\"new_event_ms_median\":%.2f,\"ids_read_ms_median\":%.1f,\"details_ms_median\":%.1f,\"scroll_200_"
                "pages_ms\":%.0f,\"export_ms\":%."
                "0f,\"export_mib\":%.1f,"
                "\"export_failed\":%s,\"rss_after_start_mib\":%.1f,\"rss_end_mib\":%.1f,\"peak_rss_mib\":%.1f}\n",
                events, fill_seconds, startup_ms, median_ms(refresh), median_ms(append), median_ms(ids_read),
                median_ms(details), scroll_ms, export_ms, export_mib, failure ? "true" : "false", mib(rss_after_start),
                mib(status_kib("VmRSS:")), mib(status_kib("VmHWM:")));
    std::fflush(stdout);
    std::_Exit(0);
}
