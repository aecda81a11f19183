// The e-mail password in a locked desktop keyring: a real gnome-keyring on a private session bus.

#include "app/application.h"

#include "base/diagnostic_log.h"
#include "history/history_database.h"
#include "notify/settings_store.h"
#include "notify/stored_password.h"
#include "tests/support/keyring_session.h"
#include "tests/support/mail_settings.h"
#include "tests/support/temp_folder.h"
#include "tests/ui/recording_dialogs.h"
#include "ui/main_window.h"
#include "ui/message_pump.h"
#include "ui/monitor_tab.h"
#include "ui/settings_tab.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

namespace olvane {
namespace {

using testing::RecordingDialogs;

// Each test writes its settings, and locks the keyring if it needs to, before start(), because the
// application looks for the password as it comes up.
class LockedKeyringTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Without a working keyring session the test is skipped, not failed, and its body does not
        // run.
        if (!keyring.ok())
            GTEST_SKIP() << keyring.why().toStdString();
        paths = AppPaths::in_folder(folder.path());
        ASSERT_TRUE(DiagnosticLog::instance().reconfigure(paths.log_file));
    }

    void start()
    {
        ApplicationOptions options;
        options.paths = paths;
        options.port = 0;
        options.dialogs = &dialogs;
        window = new MainWindow();
        app = std::make_unique<OlvaneApplication>(window, options);
    }

    // Returns as soon as the condition holds, and needs start() to have been called.
    bool pump_until(const std::function<bool()>& condition, int seconds = 10)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            app->pump().drain();
            if (condition())
                return true;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(5);
        }
        // Messages queued during the last sleep are still handled before the final check.
        app->pump().drain();
        return condition();
    }

    QString log() const { return QString::fromUtf8(testing::read_file(paths.log_file)); }

    // Made first: the whole test process talks to this bus.
    testing::KeyringSession keyring;
    testing::TempFolder folder;
    AppPaths paths;
    RecordingDialogs dialogs;
    MainWindow* window = nullptr;
    // Destroyed before the members above it, so the keyring session and the dialogs outlast the
    // application.
    std::unique_ptr<OlvaneApplication> app;
};

TEST_F(LockedKeyringTest, TheLockIsSaidAtStartAndAlertEmailWorksOnceTheKeyringIsUnlocked)
{
    testing::SmtpServer server;
    ASSERT_NE(server.port(), 0);
    NotificationSettings settings = testing::sending_to(server);
    settings.auto_send = true;
    // Must come before the lock: the password is stored in the keyring at this point, and the file
    // keeps only the marker checked on the next line.
    write_settings_file(paths.settings_file, settings);
    ASSERT_TRUE(testing::read_file(paths.settings_file).contains("\"password_encrypted\": \"secret-service\""));
    ASSERT_TRUE(keyring.lock());

    start();
    // At once, in the pump's "Email" box, and in the log after the start record.
    ASSERT_TRUE(pump_until([&] { return !dialogs.boxes.empty(); }));
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].title, QStringLiteral("Email"));
    EXPECT_EQ(dialogs.boxes[0].text, password_locked_notice());
    EXPECT_EQ(app->settings_tab()->form_values().password, QString());
    const QString text = log();
    // Both positions come from one copy of the log. indexOf gives -1 for a missing text, so the
    // first check proves the start record is there, and the second fails both for a missing
    // warning and for one logged too early.
    const qsizetype started = text.indexOf(QStringLiteral("| INFO | MainThread | Olvane 640318 started; data folder="));
    const qsizetype warned = text.indexOf(QStringLiteral(
        " (read_password) | Email app password not read: the password store (Secret Service) is locked; alert emails "
        "fail until it is unlocked"));
    ASSERT_GE(started, 0) << text.toStdString();
    EXPECT_GT(warned, started) << text.toStdString();
    EXPECT_EQ(text.count(QStringLiteral(" (read_password) | ")), 1) << text.toStdString();

    // Unlocked while running: the password comes into effect without a restart.
    ASSERT_TRUE(keyring.unlock());
    // Nothing but the unlocking prompts this; the test only keeps the pump running until the form
    // shows the saved password.
    ASSERT_TRUE(pump_until([&] { return app->settings_tab()->form_values().password == settings.password; }));
    EXPECT_TRUE(log().contains(QStringLiteral("Email app password read from the password store (Secret Service)")));

    // The test call is made only once the UDP listener is ready, so that it does not run ahead of
    // the application's start.
    ASSERT_TRUE(pump_until([&] { return app->listener_states().udp == ListenerState::ready; }));
    app->monitor_tab()->test_system();
    ASSERT_TRUE(pump_until(
        [&] {
            const auto rows = app->database()->fetch_all();
            // Any status other than "Pending" ends the wait, so a failed send shows up at once in
            // the "Sent" check instead of using up the 30 seconds.
            return rows.size() == 1 && rows[0].text(QStringLiteral("email_status")) != QStringLiteral("Pending");
        },
        30));
    EXPECT_EQ(app->database()->fetch_all()[0].text(QStringLiteral("email_status")), QStringLiteral("Sent"));
    // The status alone is the application's own word; the server's record shows that the password
    // from the keyring was really used to log in.
    ASSERT_EQ(server.sessions().size(), 1);
    EXPECT_EQ(server.sessions()[0].toObject()[QStringLiteral("auth")].toObject()[QStringLiteral("password")].toString(),
              settings.password);
    // No failed e-mail after the start box.
    EXPECT_EQ(std::count_if(dialogs.boxes.begin(), dialogs.boxes.end(),
                            [](const auto& box) { return box.kind == RecordingDialogs::Kind::shown_error; }),
              1);
}

// The counterpart to the locked case: with the same start and no lock, neither a box nor a
// (read_password) record may appear.
TEST_F(LockedKeyringTest, AnUnlockedKeyringGivesThePasswordWithoutANotice)
{
    NotificationSettings settings;
    settings.password = QStringLiteral("kept in the keyring");
    settings.auto_send = true;
    write_settings_file(paths.settings_file, settings);
    start();
    ASSERT_TRUE(pump_until([&] { return app->settings_tab()->form_values().password == settings.password; }));
    // One more drain, so that a box queued behind the password's arrival would be recorded before
    // the list is checked for being empty.
    app->pump().drain();
    EXPECT_TRUE(dialogs.boxes.empty());
    EXPECT_FALSE(log().contains(QStringLiteral(" (read_password) | "))) << log().toStdString();
}

} // namespace
} // namespace olvane
