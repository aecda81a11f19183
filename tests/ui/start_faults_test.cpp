// The start while another process holds the history file.

#include "app/application.h"
#include "base/diagnostic_log.h"
#include "tests/support/history_faults.h"
#include "tests/support/syslog_sender.h"
#include "tests/support/temp_folder.h"
#include "tests/ui/recording_dialogs.h"
#include "ui/alert_window.h"
#include "ui/listener_state.h"
#include "ui/main_window.h"

#include <QFile>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace olvane {
namespace {

// A new history file that another program holds through the whole start, its table not made yet: the window's
// thread does not wait for it, a call received meanwhile is alerted, and once the file is free the table is made
// and the call stored.
TEST(StartWithAHeldHistory, TheWindowDoesNotWaitAndTheCallIsAlertedThenStored)
{
    testing::TempFolder folder;
    const AppPaths paths = AppPaths::in_folder(folder.path());
    ASSERT_TRUE(DiagnosticLog::instance().reconfigure(paths.log_file));
    // An empty file is an SQLite file without tables.
    QFile made(paths.database_file);
    ASSERT_TRUE(made.open(QIODevice::WriteOnly));
    made.close();
    auto lock = std::make_unique<testing::HistoryLockHolder>(paths.database_file);
    ASSERT_TRUE(lock->locked());

    testing::RecordingDialogs dialogs;
    ApplicationOptions options;
    options.paths = paths;
    options.port = 0;
    options.dialogs = &dialogs;
    options.alerting.ring = [] {};
    auto app = std::make_unique<OlvaneApplication>(new MainWindow(), options);
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->listener_states().udp == ListenerState::ready; }, 10000));
    ASSERT_TRUE(testing::send_udp(app->udp_port(), "Emergency call blocked! Dialled:911 Usr:601:\"Desk\" "
                                                   "Extn:601:12:TDM:M1P2"));
    // The lock is still held: nothing on the window's thread waited for it.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !app->alert_windows().open_windows().isEmpty(); }, 10000));
    EXPECT_TRUE(testing::read_file(paths.log_file).contains("Another process holds the history file"));

    lock->release();
    const auto stored = [&] {
        return testing::query_texts(paths.database_file, "SELECT user_extension FROM emergency_events") ==
               QStringList{QStringLiteral("601")};
    };
    EXPECT_TRUE(QTest::qWaitFor(stored, 30000))
        << testing::query_texts(paths.database_file, "SELECT user_extension FROM emergency_events")
               .join(QLatin1Char(','))
               .toStdString();
    app->close();
}

} // namespace
} // namespace olvane
