/*
 * Drives the settings tab as an operator would, filling in its fields and calling its save and
 * test e-mail actions, then checks where the outcome lands: the recorded boxes, the settings in
 * effect, the settings file and the header callback. The main fixture builds the tab over a
 * history database, message queue and e-mail jobs in a temporary folder, and can rebuild it to
 * play a restart. A derived fixture redirects the configuration folder to check the autostart
 * entry. One test builds the whole application instead and measures where the widgets of the page
 * lie.
 */
#include "ui/settings_tab.h"

#include "app/application.h"
#include "base/message_queue.h"
#include "history/history_database.h"
#include "notify/email_jobs.h"
#include "notify/notification_settings.h"
#include "notify/settings_store.h"
#include "platform/password_protection.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait_until.h"
#include "tests/ui/page_services.h"
#include "tests/ui/recording_dialogs.h"
#include "ui/main_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QTcpServer>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace olvane {
namespace {

using testing::RecordingDialogs;

NotificationSettings settings_named(const QString& customer_name)
{
    NotificationSettings settings;
    settings.customer_name = customer_name;
    return settings;
}

// A loopback port that refuses connections, so a test e-mail fails at once.
quint16 closed_loopback_port()
{
    QTcpServer server;
    // Port 0 lets the system pick a free port. The number has to be read while the server still
    // listens; the server is destroyed on return, which leaves nobody listening there.
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// Starts each test with a tab on default settings; a test that needs other values calls make_tab()
// again. The names passed to entry() are the object names the tab gives its widgets, and
// findChild() returns null for a name that no child has, so renaming a widget means changing it
// here too.
class SettingsTabTest : public ::testing::Test
{
protected:
    SettingsTabTest() { make_tab(NotificationSettings{}); }

    void make_tab(NotificationSettings initial)
    {
        // The old tab goes first, before the services it was built with are replaced. The recorded
        // boxes and headers are not cleared, so they carry over from one tab to the next within a
        // test.
        tab.reset();
        services.paths = AppPaths::in_folder(folder.path());
        services.database = std::make_shared<HistoryDatabase>(services.paths.database_file);
        services.settings = std::make_shared<SettingsHolder>(std::move(initial));
        services.messages = std::make_shared<MessageQueue>();
        services.email = EmailJobs::create(services.database, services.messages, services.settings);
        tab = make_settings_tab();
    }

    // Kept apart from make_tab() so that a test can change a path in services first; make_tab()
    // would set the paths back. The callback notes the display name in effect at the moment the
    // tab calls it, so headers holds one entry for each header update.
    std::unique_ptr<SettingsTab> make_settings_tab()
    {
        return std::make_unique<SettingsTab>(services.paths, services.settings, services.email, dialogs,
                                             [this] { headers.push_back(services.settings->customer_display_name()); });
    }

    QLineEdit* entry(const char* name) const { return tab->findChild<QLineEdit*>(QLatin1String(name)); }
    QComboBox* security() const { return tab->findChild<QComboBox*>(QStringLiteral("security_combo")); }
    QCheckBox* auto_send() const { return tab->findChild<QCheckBox*>(QStringLiteral("auto_send_check")); }

    void fill_complete_form()
    {
        entry("smtp_server_entry")->setText(QStringLiteral("127.0.0.1"));
        entry("smtp_port_entry")->setText(QString::number(closed_loopback_port()));
        entry("sender_email_entry")->setText(QStringLiteral("alerts@example.com"));
        entry("password_entry")->setText(QStringLiteral("app-secret"));
        entry("recipients_entry")->setText(QStringLiteral("desk@example.com; guard@example.com"));
        security()->setCurrentText(QStringLiteral("None"));
    }

    void expect_one_box(RecordingDialogs::Kind kind, const QString& title, const QString& text)
    {
        // A fatal assertion leaves only this helper, not the calling test, but it keeps the lines
        // below from reading a box that is not there. Since exactly one box is expected, a test
        // with several steps clears dialogs.boxes in between.
        ASSERT_EQ(dialogs.boxes.size(), 1u);
        EXPECT_EQ(dialogs.boxes[0].kind, kind);
        EXPECT_EQ(dialogs.boxes[0].title, title);
        EXPECT_EQ(dialogs.boxes[0].text, text);
    }

    testing::TempFolder folder;
    RecordingDialogs dialogs;
    testing::PageParts services;
    QStringList headers;
    // Declared last so that it is destroyed first, while the dialogs, services and header list
    // that it uses still exist.
    std::unique_ptr<SettingsTab> tab;
};

TEST_F(SettingsTabTest, FormStartsFromTheSettingsInEffect)
{
    NotificationSettings initial;
    initial.customer_name = QStringLiteral("Harbor Clinic");
    initial.smtp_port = 465;
    // The box is not editable, so an unlisted value can only be shown if the tab adds it as an
    // entry of its own.
    initial.security = QStringLiteral("TLS1.2"); // from an edited file: not one of the choices
    initial.password = QStringLiteral("secret");
    initial.auto_send = true;
    make_tab(initial);

    EXPECT_EQ(entry("customer_name_entry")->text(), QStringLiteral("Harbor Clinic"));
    EXPECT_EQ(entry("smtp_port_entry")->text(), QStringLiteral("465"));
    EXPECT_EQ(entry("password_entry")->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(auto_send()->isChecked());
    EXPECT_FALSE(security()->isEditable());
    EXPECT_EQ(security()->currentText(), QStringLiteral("TLS1.2"));

    // Once a real choice is picked, the odd value cannot be picked again.
    security()->setCurrentIndex(1);
    // Qt emits activated() only when a user picks an entry, not for setCurrentIndex(), so the
    // signal is sent by hand to play the user's part.
    emit security()->activated(1);
    // The odd entry is gone and the three regular choices remain, with the picked one still
    // selected.
    EXPECT_EQ(security()->count(), 3);
    EXPECT_EQ(security()->currentText(), QStringLiteral("SSL"));

    // A fresh tab on defaults shows the default port and security, and offers no extra entry
    // because its value is among the choices.
    make_tab(NotificationSettings{});
    EXPECT_EQ(entry("smtp_port_entry")->text(), QStringLiteral("587"));
    EXPECT_EQ(security()->currentText(), QStringLiteral("STARTTLS"));
    EXPECT_EQ(security()->count(), 3);
    EXPECT_TRUE(tab->findChild<QLabel*>(QStringLiteral("settings_note"))
                    ->text()
                    .endsWith(QDir::toNativeSeparators(folder.path())));
}

TEST_F(SettingsTabTest, TheNoteSaysWhereThisSystemKeepsThePassword)
{
    make_tab(NotificationSettings{});
    const QLabel* label = tab->findChild<QLabel*>(QStringLiteral("settings_note"));
    // Whether a store runs is asked off the window's thread; the note follows the answer.
    const bool running = platform::data_protection_available() || platform::secret_store_available();
    const QString no_store = QStringLiteral("No password store (Secret Service) is running");
    // The answer reaches the label through the event loop, so each round handles pending events
    // before looking. The condition compares two booleans: with no store running the sentence has
    // to appear, with one running it has to be absent.
    EXPECT_TRUE(testing::wait_until(
        [&] {
            QCoreApplication::processEvents();
            return label->text().contains(no_store) == !running;
        },
        std::chrono::seconds(10)));
    const QString note = label->text();
    EXPECT_TRUE(note.startsWith(QStringLiteral("Use an app password when your email provider requires multi-factor "
                                               "authentication. ")));
    EXPECT_TRUE(note.contains(QStringLiteral("\nHistory and settings folder: ")));
    // The suites usually run without a session bus; the Secret Service step gives them one with a store.
    const char* kept = platform::data_protection_available() ? "The password is encrypted for this Windows user.\n"
                       : platform::secret_store_available()
                           ? "The password is kept in the desktop's password store (Secret Service) for this user.\n"
                           : "No password store (Secret Service) is running: the password is kept only until Olvane "
                             "closes.\n";
    EXPECT_TRUE(note.contains(QString::fromUtf8(kept))) << note.toStdString();
    // The word may appear just where the system's data protection is available; on other systems
    // the note must not mention it.
    EXPECT_EQ(note.contains(QStringLiteral("Windows")), platform::data_protection_available());
}

// The name is typed with spaces around it to show that trimming applies to the box, the header,
// the settings in effect and the file, but not to the field itself. The password stays readable in
// memory for sending, while the file must not contain it as typed.
TEST_F(SettingsTabTest, SaveWithOnlyACustomerNameWritesFileAndHeader)
{
    entry("customer_name_entry")->setText(QStringLiteral("  Harbor Clinic  "));
    entry("password_entry")->setText(QStringLiteral("clear-secret"));

    tab->save_email_settings();

    expect_one_box(RecordingDialogs::Kind::information, QStringLiteral("Settings"),
                   QStringLiteral("Settings were saved.\n\nProtected site: Harbor Clinic"));
    // Comparing the whole list also proves that the header was updated exactly once.
    EXPECT_EQ(headers, QStringList{QStringLiteral("Harbor Clinic")});
    EXPECT_EQ(services.settings->current()->customer_name, QStringLiteral("Harbor Clinic"));
    EXPECT_EQ(services.settings->current()->password, QStringLiteral("clear-secret"));
    const NotificationSettings stored = load_settings(services.paths.settings_file);
    EXPECT_EQ(stored.customer_name, QStringLiteral("Harbor Clinic"));
    EXPECT_EQ(stored.smtp_port, 587);
    EXPECT_FALSE(testing::read_file(services.paths.settings_file).contains("clear-secret"));
    // The form keeps what was typed.
    EXPECT_EQ(entry("customer_name_entry")->text(), QStringLiteral("  Harbor Clinic  "));
}

// Starts from a named site so that the empty name has something to replace. The placeholder has to
// reach both the box and the header.
TEST_F(SettingsTabTest, SaveWithAnEmptyCustomerNameNamesNotConfigured)
{
    make_tab(settings_named(QStringLiteral("Old Site")));
    entry("customer_name_entry")->clear();

    tab->save_email_settings();

    expect_one_box(RecordingDialogs::Kind::information, QStringLiteral("Settings"),
                   QStringLiteral("Settings were saved.\n\nProtected site: Not configured"));
    EXPECT_EQ(headers, QStringList{QStringLiteral("Not configured")});
}

TEST_F(SettingsTabTest, InvalidPortChangesNothingOnEitherButton)
{
    // Taken before either button is used and compared at the end: a rejected port must leave the
    // settings in effect, the file and the header alone.
    const auto before = services.settings->current();
    entry("customer_name_entry")->setText(QStringLiteral("New Site"));
    entry("smtp_port_entry")->setText(QStringLiteral("0"));

    tab->save_email_settings();
    expect_one_box(RecordingDialogs::Kind::error, QStringLiteral("Email Settings"),
                   QStringLiteral("SMTP port must be between 1 and 65535."));
    // Cleared because expect_one_box() counts from the start of the list. The rest of the form is
    // then completed, so that the port is the only thing left to object to; it must be set after
    // fill_complete_form(), which writes a valid one.
    dialogs.boxes.clear();
    fill_complete_form();
    // A fraction is refused as not being a number, with a different message from the 0 above,
    // which is a number outside the range.
    entry("smtp_port_entry")->setText(QStringLiteral("4.5"));
    tab->send_test_email();
    expect_one_box(RecordingDialogs::Kind::error, QStringLiteral("Test Email"),
                   QStringLiteral("SMTP port must be a number."));

    EXPECT_EQ(services.settings->current(), before);
    EXPECT_FALSE(QFileInfo::exists(services.paths.settings_file));
    EXPECT_TRUE(headers.isEmpty());
}

TEST_F(SettingsTabTest, UnwritableSettingsFileIsReportedButSettingsAreInEffect)
{
    // A regular file stands where the path needs a folder, so the settings file below it cannot be
    // created, whatever rights the test runs with.
    testing::write_file(folder.file(QStringLiteral("blocker")), "x");
    services.paths.settings_file = folder.file(QStringLiteral("blocker/settings.json"));
    // The tab is built again so that it works with the changed path.
    tab = make_settings_tab();
    entry("customer_name_entry")->setText(QStringLiteral("New Site"));

    tab->save_email_settings();

    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].kind, RecordingDialogs::Kind::error);
    EXPECT_EQ(dialogs.boxes[0].title, QStringLiteral("Email Settings"));
    EXPECT_FALSE(dialogs.boxes[0].text.isEmpty());
    // The new name is already in effect although the write failed, but the header follows only a
    // completed save and so stays untouched.
    EXPECT_EQ(services.settings->customer_name(), QStringLiteral("New Site"));
    EXPECT_TRUE(headers.isEmpty());
}

TEST_F(SettingsTabTest, TestEmailWithMissingServerNamesOnlyTheServer)
{
    const auto before = services.settings->current();
    fill_complete_form();
    // All other fields are filled in, so the message must list this one alone, and a form refused
    // this way must not come into effect.
    entry("smtp_server_entry")->clear();

    tab->send_test_email();

    expect_one_box(RecordingDialogs::Kind::error, QStringLiteral("Test Email"),
                   QStringLiteral("Complete these settings: SMTP server."));
    EXPECT_EQ(services.settings->current(), before);
}

// Sending a test applies the form without storing it: the new values are in effect, yet no file
// appears and the header callback is not called. The port refuses connections, so the job ends in
// a failure without needing a mail server.
TEST_F(SettingsTabTest, TestEmailPutsFormInEffectWithoutSavingAndStartsTheJob)
{
    fill_complete_form();
    entry("customer_name_entry")->setText(QStringLiteral(" Test Site "));
    auto_send()->setChecked(true);

    tab->send_test_email();

    expect_one_box(RecordingDialogs::Kind::information, QStringLiteral("Test Email"),
                   QStringLiteral("The test is being sent. A result will appear shortly."));
    const auto current = services.settings->current();
    EXPECT_TRUE(current->auto_send);
    EXPECT_EQ(current->customer_name, QStringLiteral("Test Site"));
    EXPECT_EQ(current->security, QStringLiteral("None"));
    EXPECT_FALSE(QFileInfo::exists(services.paths.settings_file));
    EXPECT_TRUE(headers.isEmpty());
    EXPECT_EQ(entry("customer_name_entry")->text(), QStringLiteral(" Test Site "));

    // The job reports its outcome (a refused connection) through the queue.
    std::optional<UiMessage> message;
    QDeadlineTimer deadline(30000);
    // The queue is asked before the deadline is checked, so a result that arrives during the last
    // wait is still taken. qWait() keeps the event loop running between tries.
    while (!(message = services.messages->take()) && !deadline.hasExpired())
        QTest::qWait(20);
    ASSERT_TRUE(message.has_value());
    // get_if() gives null when the message is of another type, so the first message in the queue
    // must be the e-mail result.
    const auto* result = std::get_if<EmailResultMessage>(&*message);
    ASSERT_NE(result, nullptr);
    EXPECT_FALSE(result->success);
}

// The whole program at its first window size: the form's rows in their order, the two buttons and the note in
// view without scrolling, and the program's own options (start at log-in, the "Alerting" group) below them.
TEST(SettingsPageLayout, TheFormItsButtonsAndItsNoteAreInViewAtTheFirstWindowSize)
{
    // The folder, and the dialogs below, are declared before the application so that they outlive
    // it.
    testing::TempFolder folder;
    ApplicationOptions options;
    options.paths = AppPaths::in_folder(folder.path());
    options.port = 0;
    RecordingDialogs dialogs;
    options.dialogs = &dialogs;
    auto* window = new MainWindow();
    OlvaneApplication app(window, options);
    window->show();
    // Positions are only worth measuring once the window is on the screen; the page is then
    // selected and its pending events handled, so that its layout has run too.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    ASSERT_EQ(window->size(), QSize(1050, 700));
    window->notebook()->setCurrentIndex(2);
    QCoreApplication::processEvents();

    SettingsTab* page = app.settings_tab();
    auto* scroller = page->findChild<QScrollArea*>(QStringLiteral("settings_scroller"));
    ASSERT_NE(scroller, nullptr);
    // Positions are measured against the scrolled content, not the visible part, so the scroll
    // position has no effect on them.
    QWidget* frame = scroller->widget();
    // Uses a non-fatal check, since a fatal one cannot be used in a function that returns a value;
    // callers get null for a missing widget.
    const auto named = [&](const char* name) {
        QWidget* widget = page->findChild<QWidget*>(QLatin1String(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    };
    // Labels are found by their exact text. A missing one is reported as a failure and returned as
    // null, which ends the test at the check in the row loop.
    const auto label = [&](const char* text) -> QWidget* {
        for (QLabel* candidate : page->findChildren<QLabel*>())
            if (candidate->text() == QLatin1String(text))
                return candidate;
        ADD_FAILURE() << "no label " << text;
        return nullptr;
    };
    const auto in_frame = [&](QWidget* widget) { return QRect(widget->mapTo(frame, QPoint(0, 0)), widget->size()); };

    // Rows 0 to 6: a label in column 0 beside its field in column 1.
    const std::vector<std::pair<const char*, const char*>> rows{
        {"Customer / site name", "customer_name_entry"},
        {"SMTP server", "smtp_server_entry"},
        {"SMTP port", "smtp_port_entry"},
        {"Sender email", "sender_email_entry"},
        {"Email app password", "password_entry"},
        {"Recipients (separate with commas)", "recipients_entry"},
        {"Security", "security_combo"},
    };
    // The lowest point used so far, starting at the 18 pixel margin. The first field may thus
    // start at 25 or lower. With a top of 25 and a height of 24 its bottom() is 48, bottom becomes
    // 48 + 1 + 7 = 56, and the next field has to start at 63 or lower.
    int bottom = 18;
    const int field_x = in_frame(named("customer_name_entry")).left();
    for (const auto& [text, name] : rows) {
        SCOPED_TRACE(text);
        QWidget* field = named(name);
        QWidget* words = label(text);
        ASSERT_TRUE(field && words);
        const QRect field_rect = in_frame(field);
        const QRect label_rect = in_frame(words);
        EXPECT_EQ(label_rect.left(), 18);
        EXPECT_EQ(field_rect.left(), field_x);
        // QRect::right() is the last pixel inside the rectangle, so 1 is added to reach its edge
        // before the 12 pixel gap; bottom() is treated the same way below.
        EXPECT_GE(field_x, label_rect.right() + 1 + 12);
        EXPECT_GE(field_rect.top(), bottom + 7) << "7 pixels above each row, 7 below the one before";
        // The middle of the label must lie within the height of the field, which shows that both
        // are in the same row even if their heights differ.
        EXPECT_TRUE(field_rect.contains(field_rect.left(), label_rect.center().y()));
        bottom = field_rect.bottom() + 1 + 7;
    }
    // Rows 7 to 9 span both columns, left-aligned; then the program's own options.
    const QRect auto_send = in_frame(named("auto_send_check"));
    const QRect save = in_frame(named("save_settings_button"));
    const QRect test = in_frame(named("send_test_email_button"));
    const QRect note = in_frame(named("settings_note"));
    EXPECT_EQ(auto_send.left(), 18);
    // bottom already holds the 7 pixels below the last row, so this check box starts at least 21
    // pixels under the security field.
    EXPECT_GE(auto_send.top(), bottom + 14);
    EXPECT_EQ(save.left(), 18);
    EXPECT_GE(save.top(), auto_send.bottom() + 1 + 8 + 12);
    EXPECT_EQ(test.top(), save.top());
    // The gap between the two buttons must be exactly 8 pixels, while the vertical distances are
    // only minimums.
    EXPECT_EQ(test.left(), save.right() + 1 + 8);
    EXPECT_EQ(note.left(), 18);
    EXPECT_GE(note.top(), save.bottom() + 1 + 12 + 10);
    EXPECT_EQ(note.width(), 690);
    const QRect start_at_login = in_frame(named("start_at_login_check"));
    const QRect alerting = in_frame(named("alerting_group"));
    EXPECT_GT(start_at_login.top(), note.bottom());
    EXPECT_GT(alerting.top(), start_at_login.bottom());

    // In view as the page opens, without scrolling.
    EXPECT_EQ(scroller->verticalScrollBar()->value(), 0);
    QWidget* viewport = scroller->viewport();
    for (const char* name : {"customer_name_entry", "security_combo", "auto_send_check", "save_settings_button",
                             "send_test_email_button", "settings_note"}) {
        QWidget* widget = named(name);
        ASSERT_NE(widget, nullptr);
        // isVisible() stays true for a widget that is scrolled out of sight, so the check below
        // also requires its whole rectangle to lie inside the viewport.
        EXPECT_TRUE(widget->isVisible()) << name;
        EXPECT_TRUE(viewport->rect().contains(QRect(widget->mapTo(viewport, QPoint(0, 0)), widget->size())))
            << name << " is outside the page's view";
    }
    app.close();
}

// The autostart entry goes to XDG_CONFIG_HOME, pointed at the test's own folder.
class StartAtLoginTest : public SettingsTabTest
{
protected:
    // Members are set up before this body runs, so the old value is saved before it is replaced.
    // The base fixture has built its first tab by then; the redirected folder applies from here
    // on.
    StartAtLoginTest() : previous(qgetenv("XDG_CONFIG_HOME")) { qputenv("XDG_CONFIG_HOME", config.path().toUtf8()); }
    // Puts the variable back before the temporary folder is removed, since members are destroyed
    // after this body.
    ~StartAtLoginTest() override { qputenv("XDG_CONFIG_HOME", previous); }

    QCheckBox* start_at_login() const { return tab->findChild<QCheckBox*>(QStringLiteral("start_at_login_check")); }
    QString entry_file() const { return config.file(QStringLiteral("autostart/olvane.desktop")); }

    testing::TempFolder config;
    QByteArray previous;
};

// Follows the choice through three states: never switched on, switched on, and switched off after
// a restart. Only the last may remove an entry.
TEST_F(StartAtLoginTest, SavingWritesAndRemovesTheEntryAndTheFileKeepsTheChoice)
{
    ASSERT_NE(start_at_login(), nullptr);
    EXPECT_EQ(start_at_login()->text(), QStringLiteral("Start Olvane when I log in"));
    EXPECT_FALSE(start_at_login()->isChecked());

    // Off and untouched: no entry is written, and one made by other means is left alone.
    tab->save_email_settings();
    EXPECT_FALSE(QFileInfo::exists(entry_file()));
    // A choice that is off is left out of the file altogether.
    EXPECT_FALSE(testing::read_file(services.paths.settings_file).contains("start_at_login"));
    QDir().mkpath(config.file(QStringLiteral("autostart")));
    testing::write_file(entry_file(), "[Desktop Entry]\nExec=made-by-hand\n");
    tab->save_email_settings();
    EXPECT_EQ(testing::read_file(entry_file()), QByteArray("[Desktop Entry]\nExec=made-by-hand\n"));

    start_at_login()->setChecked(true);
    tab->save_email_settings();
    // The two saves above each showed a box of their own, so the one for this save is the third.
    ASSERT_EQ(dialogs.boxes.size(), 3u);
    EXPECT_EQ(dialogs.boxes[2].title, QStringLiteral("Settings"));
    // Switching the option on replaces the handmade entry, and the command now names the running
    // program in quotes.
    const QByteArray entry = testing::read_file(entry_file());
    EXPECT_TRUE(entry.startsWith("[Desktop Entry]\n")) << entry.toStdString();
    EXPECT_TRUE(entry.contains("\nName=Olvane\n"));
    EXPECT_TRUE(entry.contains("\nExec=\"" + QCoreApplication::applicationFilePath().toUtf8() + "\"\n"));
    EXPECT_TRUE(services.settings->current()->start_at_login);
    EXPECT_TRUE(load_settings(services.paths.settings_file).start_at_login);

    // A restart shows the choice; clearing it and saving removes the entry.
    make_tab(load_settings(services.paths.settings_file));
    EXPECT_TRUE(start_at_login()->isChecked());
    start_at_login()->setChecked(false);
    tab->save_email_settings();
    // Unlike the first saves, this one turns off a choice that was in effect, so the entry is
    // deleted.
    EXPECT_FALSE(QFileInfo::exists(entry_file()));
    EXPECT_FALSE(load_settings(services.paths.settings_file).start_at_login);
}

TEST_F(StartAtLoginTest, AnEntryThatCannotBeWrittenIsReportedAfterTheSave)
{
    // A file where the autostart folder should be.
    testing::write_file(config.file(QStringLiteral("autostart")), "not a folder");
    start_at_login()->setChecked(true);
    tab->save_email_settings();
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].title, QStringLiteral("Email Settings"));
    EXPECT_TRUE(dialogs.boxes[0].text.startsWith(
        QStringLiteral("Settings were saved, but the start at log-in could not be changed: ")))
        << dialogs.boxes[0].text.toStdString();
    // The settings file is written even though the entry failed, so the choice is kept and the box
    // reports only the part that was not done.
    EXPECT_TRUE(load_settings(services.paths.settings_file).start_at_login);
}

} // namespace
} // namespace olvane
