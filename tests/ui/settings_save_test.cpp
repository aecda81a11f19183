// "Save Settings" while another process holds it up: the history file held by a second process, the password
// store not answering. The alerts of calls that come meanwhile open all the same, and the box says what the
// save did not do.

#include "app/application.h"
#include "base/diagnostic_log.h"
#include "history/alert_acknowledgements.h"
#include "history/unacknowledged_calls.h"
#include "notify/notification_settings.h"
#include "notify/settings_store.h"
#include "platform/password_protection.h"
#include "tests/support/fake_secret_service.h"
#include "tests/support/history_faults.h"
#include "tests/support/syslog_sender.h"
#include "tests/support/temp_folder.h"
#include "tests/ui/recording_dialogs.h"
#include "ui/alert_window.h"
#include "ui/fitted_label.h"
#include "ui/main_window.h"
#include "ui/settings_tab.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace olvane {
namespace {

using Kind = testing::RecordingDialogs::Kind;

class SettingsSaveProgram : public ::testing::Test
{
protected:
    void SetUp() override
    {
        paths = AppPaths::in_folder(folder.path());
        ASSERT_TRUE(DiagnosticLog::instance().reconfigure(paths.log_file));
    }
    void start(const NotificationSettings& settings)
    {
        // The defaults need no file, and writing one would ask the password store.
        if (settings != NotificationSettings{})
            write_settings_file(paths.settings_file, settings);
        ApplicationOptions options;
        options.paths = paths;
        options.port = 0;
        options.dialogs = &dialogs;
        options.alerting.ring = [] {};
        app = std::make_unique<OlvaneApplication>(new MainWindow(), options);
    }
    SettingsTab* page() const { return app->settings_tab(); }
    template <typename T> T* find(const char* name) const { return page()->findChild<T*>(QLatin1String(name)); }
    QPushButton* save_button() const { return find<QPushButton>("save_settings_button"); }
    // The boxes of operator actions; the pump's own (shown without waiting) are not the save's.
    std::vector<testing::RecordingDialogs::Box> action_boxes() const
    {
        std::vector<testing::RecordingDialogs::Box> boxes;
        for (const auto& box : dialogs.boxes)
            if (box.kind == Kind::information || box.kind == Kind::error)
                boxes.push_back(box);
        return boxes;
    }

    // Runs step every 20 ms on the GUI thread, from inside the save, until it returns true; at most 60 s.
    void while_saving(std::function<bool()> step)
    {
        auto* timer = new QTimer(app->root());
        timer->setInterval(20);
        QObject::connect(timer, &QTimer::timeout, timer, [timer, step = std::move(step), rounds = 0]() mutable {
            if (step() || ++rounds >= 3000)
                timer->stop();
        });
        timer->start();
    }

    // During the save: sends a 911 record once ready() holds, and notes whether its alert window opened while
    // the save was still under way (no outcome box yet, the Save button off); then calls release().
    void send_a_call_during_the_save(std::function<bool()> ready, std::function<void()> release)
    {
        while_saving([this, ready = std::move(ready), release = std::move(release), sent = false]() mutable {
            if (!sent) {
                if (!ready())
                    return false;
                sent = testing::send_udp(app->udp_port(), "Emergency call blocked! Dialled:911 Usr:601:\"Desk\" "
                                                          "Extn:601:12:TDM:M1P2");
                return false;
            }
            if (app->alert_windows().open_windows().isEmpty())
                return false;
            alert_during_save = page()->save_under_way() && !save_button()->isEnabled() && action_boxes().empty();
            // A second press meanwhile starts nothing and shows nothing.
            page()->save_email_settings();
            second_press_ignored = action_boxes().empty();
            release();
            return true;
        });
    }

    testing::TempFolder folder;
    AppPaths paths;
    testing::RecordingDialogs dialogs;
    std::unique_ptr<OlvaneApplication> app;
    bool alert_during_save = false;
    bool second_press_ignored = false;
};

TEST_F(SettingsSaveProgram, AHeldHistoryHoldsUpNoAlertAndTheBoxSaysTheReopeningMarkWasNotMade)
{
    NotificationSettings settings;
    settings.alerting.record_acknowledgements = true;
    create_acknowledgement_table(paths.database_file);
    start(settings);
    find<QLineEdit>("customer_name_entry")->setText(QStringLiteral("Harbor Clinic"));
    find<QCheckBox>("reopen_alerts_check")->setChecked(true);

    auto lock = std::make_unique<testing::HistoryLockHolder>(paths.database_file);
    ASSERT_TRUE(lock->locked());
    // Held until the save has given up on the history.
    send_a_call_during_the_save([] { return true; }, [] {});
    page()->save_email_settings();
    EXPECT_TRUE(alert_during_save) << "the alert window opened only after the save had ended";
    EXPECT_TRUE(second_press_ignored);
    EXPECT_TRUE(save_button()->isEnabled());

    ASSERT_EQ(action_boxes().size(), 1u);
    EXPECT_EQ(action_boxes()[0].kind, Kind::error);
    EXPECT_EQ(action_boxes()[0].title, QStringLiteral("Email Settings"));
    EXPECT_TRUE(action_boxes()[0].text.startsWith(
        QStringLiteral("Settings were saved, but the history file could not be marked where reopening starts, so "
                       "the calls of this run are not reopened after a restart: ")))
        << action_boxes()[0].text.toStdString();
    EXPECT_TRUE(action_boxes()[0].text.endsWith(QStringLiteral("\n\nSave the settings again to retry.")));
    // The file and the header are done; only the mark is not.
    EXPECT_TRUE(load_settings(paths.settings_file).alerting.reopen_alerts);
    EXPECT_EQ(app->root()->customer_header_label()->full_text(), QStringLiteral("Harbor Clinic"));
    lock.reset();
    EXPECT_EQ(fetch_reopen_start(paths.database_file), std::nullopt);

    // Saved again once the history is free, the mark is made.
    dialogs.boxes.clear();
    page()->save_email_settings();
    ASSERT_EQ(action_boxes().size(), 1u);
    EXPECT_EQ(action_boxes()[0].title, QStringLiteral("Settings"));
    EXPECT_EQ(action_boxes()[0].text, QStringLiteral("Settings were saved.\n\nProtected site: Harbor Clinic"));
    EXPECT_TRUE(fetch_reopen_start(paths.database_file).has_value());
}

class SettingsSaveStore : public SettingsSaveProgram
{
protected:
    void SetUp() override
    {
        SettingsSaveProgram::SetUp();
        if (platform::data_protection_available())
            GTEST_SKIP() << "Windows keeps the password with its data-protection service";
        QString why_not;
        if (!store.start(why_not))
            GTEST_SKIP() << why_not.toStdString();
        ASSERT_TRUE(platform::secret_store_available());
    }

    // The save is in the store's hands once the store has taken a call.
    bool store_called() { return store.next_report(10).value_or(QByteArray()).startsWith("call|"); }

    testing::FakeSecretService store;
};

TEST_F(SettingsSaveStore, AStoreThatDoesNotAnswerHoldsUpNoAlertAndTheBoxSaysThePasswordWasNotKept)
{
    start(NotificationSettings{});
    find<QLineEdit>("customer_name_entry")->setText(QStringLiteral("Harbor Clinic"));
    find<QLineEdit>("password_entry")->setText(QStringLiteral("app-secret"));

    // The store ends only once the alert is on the screen; the bus then answers its open call with an error.
    send_a_call_during_the_save([this] { return store_called(); }, [this] { store.stop_store(); });
    page()->save_email_settings();
    EXPECT_TRUE(alert_during_save) << "the alert window opened only after the save had ended";
    EXPECT_TRUE(second_press_ignored);

    ASSERT_EQ(action_boxes().size(), 1u);
    EXPECT_EQ(action_boxes()[0].kind, Kind::error);
    EXPECT_EQ(action_boxes()[0].title, QStringLiteral("Email Settings"));
    EXPECT_FALSE(action_boxes()[0].text.isEmpty());
    EXPECT_FALSE(action_boxes()[0].text.startsWith(QStringLiteral("Settings were saved")))
        << action_boxes()[0].text.toStdString();
    // In effect, but not written: the file keeps what it held, and the header its name.
    EXPECT_FALSE(QFileInfo::exists(paths.settings_file));
    EXPECT_EQ(app->root()->customer_header_label()->full_text(), QStringLiteral("Not configured"));
    EXPECT_TRUE(save_button()->isEnabled());
}

TEST_F(SettingsSaveStore, ClosingDuringASaveLogsWhatTheSaveLeftAndShowsNoBox)
{
    start(NotificationSettings{});
    find<QLineEdit>("password_entry")->setText(QStringLiteral("app-secret"));
    while_saving([this] {
        if (!store_called())
            return false;
        // What a window close or a SIGTERM does; it waits a bounded time, then the store lets go.
        app->close();
        store.stop_store();
        return true;
    });
    page()->save_email_settings();
    EXPECT_TRUE(action_boxes().empty());
    const QString log = QString::fromUtf8(testing::read_file(paths.log_file));
    EXPECT_TRUE(log.contains(QStringLiteral("WARNING | ")));
    EXPECT_TRUE(log.contains(QStringLiteral("Olvane closes while the settings are being saved (waited 2000 ms): the "
                                            "settings file, the password store and the history may not hold the "
                                            "settings saved last")))
        << log.toStdString();
}

} // namespace
} // namespace olvane
