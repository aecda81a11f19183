/*
 * Checks the plain-text diagnostics report, the window that shows it and the helpers that group
 * digits and shorten names. Tests built on the fixture change its state (rows in a history file,
 * settings, listener states, a discard counter) and then ask for a report, which is read from
 * those sources at that moment and compared line by line, since positions count. Two tests start
 * the whole application instead and read the report through it. The window tests go on to show
 * that an open window keeps its text while its sources change, and that an unreadable history
 * gives an error box in place of a window.
 */
#include "ui/diagnostics_window.h"

#include "alerting/link_supervisor.h"
#include "app/application.h"
#include "base/diagnostic_log.h"
#include "base/message_queue.h"
#include "history/history_database.h"
#include "notify/notification_settings.h"
#include "tests/support/fake_login_manager.h"
#include "tests/support/history_faults.h"
#include "tests/support/temp_folder.h"
#include "tests/ui/recording_dialogs.h"
#include "ui/main_window.h"
#include "ui/text_view.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QHostInfo>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>

#include "tests/ui/page_services.h"

#include <gtest/gtest.h>

#include <memory>

namespace olvane {
namespace {

using testing::RecordingDialogs;
using testing::settings_named;

class DiagnosticsTest : public ::testing::Test, protected testing::PageServices
{
protected:
    // Both hooks capture the fixture and read its fields when called, so a test may change states
    // or discarded at any time before it asks for a report.
    DiagnosticsTest()
    {
        services.listener_states = [this] { return states; };
        services.discarded_messages = [this] { return discarded; };
    }

    // Many rows in one transaction; inserting them one by one would take long.
    void store_events(int count)
    {
        // The recursive query counts from 1 up to count: for 3 it yields 1, 2, 3. The first SELECT
        // has no condition, so a count of 0 would still insert one row.
        const QByteArray sql = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                               QByteArray::number(count) +
                               ") INSERT INTO emergency_events (received_at, raw_message) "
                               "SELECT '2025-03-07 09:15:02 AM', 'raw ' || i FROM n";
        // run_sql hands back a text, and an empty one is taken as success. EXPECT reports a
        // failure but lets the test go on.
        EXPECT_EQ(testing::run_sql(services.paths.database_file, sql), QString());
    }

    // Takes a new report on each call, so index n is line n + 1 of the state at that moment, not
    // of an earlier one.
    QStringList lines() const { return diagnostics_text(services.diagnostics()).split(QLatin1Char('\n')); }

    // Looks the windows up by object name among the direct children of main_window. A closed
    // window still counts until its deferred deletion has run.
    QList<QWidget*> windows() const
    {
        return main_window.findChildren<QWidget*>(QStringLiteral("diagnostics_window"), Qt::FindDirectChildrenOnly);
    }

    // Left at its defaults, this makes both listeners read "Starting" in the report.
    ListenerStates states;
    long long discarded = 0;
    // Parent of the diagnostics windows. As the last member it is destroyed first, taking windows
    // still open with it while the other fields and the services base still exist.
    QWidget main_window;
};

TEST_F(DiagnosticsTest, FifteenLinesDescribeTheInstallation)
{
    // 1234 events and 1234567 discarded messages are large enough to need one and two commas, so
    // the counts also prove the digit grouping inside the report.
    store_events(1234);
    discarded = 1234567;
    // Every account field gets a recognisable value, so that the loop at the end has something to
    // find if the report ever printed one.
    NotificationSettings settings;
    settings.smtp_server = QStringLiteral("smtp.example.com");
    settings.sender_email = QStringLiteral("alerts@example.com");
    settings.password = QStringLiteral("app-secret");
    settings.recipients = QStringLiteral("desk@example.com");
    settings.auto_send = true;
    services.settings->replace(settings);

    const QString text = diagnostics_text(services.diagnostics());
    // A closing line break would make the split below return a sixteenth, empty entry.
    EXPECT_FALSE(text.endsWith(QLatin1Char('\n')));
    const QStringList got = text.split(QLatin1Char('\n'));
    // ASSERT rather than EXPECT, because the lines after it index up to 14 and must not run on a
    // shorter list.
    ASSERT_EQ(got.size(), 15);
    EXPECT_EQ(got[0], QStringLiteral("Program version: 640318"));
    EXPECT_EQ(got[1], QStringLiteral("Computer: ") + QHostInfo::localHostName());
    // Only the label is fixed here, as the addresses depend on the machine that runs the test.
    EXPECT_TRUE(got[2].startsWith(QStringLiteral("IPv4 address(es): "))) << got[2].toStdString();
    EXPECT_EQ(got[3], QStringLiteral("Listening address: 0.0.0.0"));
    EXPECT_EQ(got[4], QStringLiteral("Listening port: TCP and UDP 514"));
    EXPECT_EQ(got[5], QStringLiteral("Listener status: UDP: Starting | TCP: Starting"));
    EXPECT_EQ(got[6], QStringLiteral("Routine messages discarded: 1,234,567"));
    EXPECT_EQ(got[7], QStringLiteral("Saved emergency events: 1,234"));
    EXPECT_EQ(got[8], QStringLiteral("Automatic email: Enabled"));
    EXPECT_EQ(got[9], QStringLiteral("Customer/site: Not configured"));
    EXPECT_EQ(got[10], QString());
    EXPECT_EQ(got[11], QStringLiteral("Data folder: ") + QDir::toNativeSeparators(folder.path()));
    EXPECT_EQ(got[12], QStringLiteral("Diagnostic log: ") + QDir::toNativeSeparators(services.paths.log_file));
    EXPECT_EQ(got[13], QString());
    EXPECT_EQ(got[14], QStringLiteral("Final test: confirm both listeners show Ready, run Full Test, then place the "
                                      "Avaya *711 test call and verify one alert, one History entry, and one email."));
    // Nothing of the e-mail account but whether automatic e-mail is on.
    for (const char* secret : {"smtp.example.com", "alerts@example.com", "app-secret", "desk@example.com"})
        EXPECT_FALSE(text.contains(QLatin1String(secret))) << secret;
}

// Runs against the real lookup of this machine, so it checks form and order but no particular
// address.
TEST_F(DiagnosticsTest, AddressesAreUniqueAndSortedAsText)
{
    const QString line = lines()[2].mid(QStringLiteral("IPv4 address(es): ").size());
    if (line == QStringLiteral("Unavailable"))
        GTEST_SKIP() << "the host name does not resolve here";
    const QStringList addresses = line.split(QStringLiteral(", "));
    QStringList sorted = addresses;
    sorted.removeDuplicates();
    sorted.sort();
    EXPECT_EQ(addresses, sorted);
    for (const QString& address : addresses)
        EXPECT_EQ(QHostAddress(address).protocol(), QAbstractSocket::IPv4Protocol) << address.toStdString();
}

// One row of the address test: what the host name lookup returns, what the network interfaces
// carry, and the text expected after the label.
struct AddressCase
{
    // Becomes part of the test's name, so it must be unique among the rows and hold only letters,
    // digits and underscores.
    const char* name;
    QStringList resolved;
    QStringList interfaces;
    const char* line;
};

// The row's name, not its bytes, in the test list and in failures.
void PrintTo(const AddressCase& row, std::ostream* out)
{
    *out << row.name;
}

class DiagnosticsAddresses : public DiagnosticsTest, public ::testing::WithParamInterface<AddressCase>
{
};

TEST_P(DiagnosticsAddresses, TheLineNamesAnAddressThePhoneSystemCanReach)
{
    const AddressCase c = GetParam();
    // The two address hooks are replaced in a local source, so the row's lists stand in for the
    // machine's lookup and interfaces while the other lines come from the fixture.
    DiagnosticsSource source = services.diagnostics();
    QString asked;
    // Keeps the name it was asked for, so the test can also prove that the lookup used this
    // computer's own host name.
    source.resolve_ipv4 = [&](const QString& host_name) {
        asked = host_name;
        return c.resolved;
    };
    source.interface_ipv4 = [&] { return c.interfaces; };
    EXPECT_EQ(diagnostics_text(source).split(QLatin1Char('\n'))[2],
              QStringLiteral("IPv4 address(es): ") + QLatin1String(c.line));
    EXPECT_EQ(asked, QHostInfo::localHostName());
}

const QStringList desk_interfaces{QStringLiteral("127.0.0.1"), QStringLiteral("192.168.1.20"),
                                  QStringLiteral("10.0.0.7"), QStringLiteral("192.168.1.20")};

INSTANTIATE_TEST_SUITE_P(
    Cases, DiagnosticsAddresses,
    ::testing::Values(
        // The usual Debian /etc/hosts line: the name is 127.0.1.1, which no telephone system can send to.
        AddressCase{"name_on_loopback_only", {QStringLiteral("127.0.1.1")}, desk_interfaces, "10.0.0.7, 192.168.1.20"},
        AddressCase{"name_resolves_to_the_network",
                    {QStringLiteral("192.168.1.20"), QStringLiteral("127.0.1.1")},
                    {QStringLiteral("10.0.0.7")},
                    "127.0.1.1, 192.168.1.20"},
        AddressCase{"lookup_failed", {}, desk_interfaces, "10.0.0.7, 192.168.1.20"},
        AddressCase{"no_network_at_all", {QStringLiteral("127.0.1.1")}, {QStringLiteral("127.0.0.1")}, "127.0.1.1"},
        AddressCase{"nothing", {}, {QStringLiteral("127.0.0.1")}, "Unavailable"}),
    [](const ::testing::TestParamInfo<AddressCase>& info) { return std::string(info.param.name); });

// Installers compare the fifteen lines with the guide and support asks for them by number: what the program
// adds comes after them, the sleep lock first.
TEST_F(DiagnosticsTest, TheSleepLockAndTheLinkLinesComeAfterTheFifteen)
{
    DiagnosticsSource source = services.diagnostics();
    // Taken before any optional hook is set, so the later comparisons show that additions leave
    // these lines untouched, byte for byte.
    const QString fifteen = diagnostics_text(source);
    ASSERT_EQ(fifteen.split(QLatin1Char('\n')).size(), 15);

    SleepLockState lock{true, QString()};
    // Captures lock by reference, so each assignment below changes what the next report says
    // without setting the hook again.
    source.sleep_lock = [&] { return lock; };
    EXPECT_EQ(diagnostics_text(source),
              fifteen + QStringLiteral("\nSleep lock: Held (the computer does not sleep while listening)"));
    lock = {false, QStringLiteral("no login manager answered")};
    EXPECT_EQ(diagnostics_text(source), fifteen + QStringLiteral("\nSleep lock: Not held: no login manager answered"));
    // Without a reason the line ends after "Not held", with no colon left hanging.
    lock = {false, QString()};
    EXPECT_EQ(diagnostics_text(source), fifteen + QStringLiteral("\nSleep lock: Not held"));

    // The link line needs supervision switched on in the settings and a source for the time of the
    // last record. Its wording comes from last_record_text, so this test fixes only its place,
    // after the sleep lock.
    NotificationSettings supervised;
    supervised.alerting.supervise_link = true;
    services.settings->replace(supervised);
    source.last_record_ms = [] { return 0LL; };
    EXPECT_EQ(diagnostics_text(source),
              fifteen + QStringLiteral("\nSleep lock: Not held\nLast record received: ") + last_record_text(0));
}

// The program as installed, every option off: the fifteen lines as the guide has them, then the sleep lock.
TEST(ProgramDiagnosticsTest, FifteenLinesThenTheSleepLock)
{
    // Declared before the application, as are the dialogs, so both outlive it: locals are
    // destroyed in reverse order.
    testing::TempFolder folder;
    ApplicationOptions options;
    options.paths = AppPaths::in_folder(folder.path());
    // The log is one shared instance, so it is pointed into this test's folder before the
    // application starts writing.
    ASSERT_TRUE(DiagnosticLog::instance().reconfigure(options.paths.log_file));
    // The application is given port 0, yet the report's port line is still expected to read 514.
    options.port = 0;
    RecordingDialogs dialogs;
    options.dialogs = &dialogs;
    OlvaneApplication app(new MainWindow(), options);

    const QStringList lines = diagnostics_text(app.diagnostics_source()).split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 16);
    // An entry that ends in a space is only the start of its line, used where the rest depends on
    // the machine or on timing, such as the listener states. The others, the empty ones included,
    // must match in full.
    const QStringList starts{
        QStringLiteral("Program version: 640318"),
        QStringLiteral("Computer: ") + QHostInfo::localHostName(),
        QStringLiteral("IPv4 address(es): "),
        QStringLiteral("Listening address: 0.0.0.0"),
        QStringLiteral("Listening port: TCP and UDP 514"),
        QStringLiteral("Listener status: UDP: "),
        QStringLiteral("Routine messages discarded: 0"),
        QStringLiteral("Saved emergency events: 0"),
        QStringLiteral("Automatic email: Disabled"),
        QStringLiteral("Customer/site: Not configured"),
        QString(),
        QStringLiteral("Data folder: ") + QDir::toNativeSeparators(folder.path()),
        QStringLiteral("Diagnostic log: ") + QDir::toNativeSeparators(options.paths.log_file),
        QString(),
        QStringLiteral("Final test: confirm both listeners show Ready, run Full Test, then place the Avaya *711 test "
                       "call and verify one alert, one History entry, and one email."),
        QStringLiteral("Sleep lock: "),
    };
    // Failures print line + 1, which is the number a reader of the report would count.
    for (int line = 0; line < 16; ++line) {
        if (starts[line].endsWith(QLatin1Char(' ')))
            EXPECT_TRUE(lines[line].startsWith(starts[line])) << line + 1 << ": " << lines[line].toStdString();
        else
            EXPECT_EQ(lines[line], starts[line]) << "line " << line + 1;
    }
    app.close();
}

// The whole program against a stand-in login manager on a private system bus.
TEST(ProgramSleepLockTest, HeldWhileTheProgramListensAndLetGoWhenItCloses)
{
    testing::FakeLoginManager login;
    QString why_not;
    // Without a login manager to talk to there is nothing to test, so the test is skipped with the
    // reason instead of failing.
    if (!login.start(true, why_not))
        GTEST_SKIP() << why_not.toStdString();
    testing::TempFolder folder;
    ApplicationOptions options;
    options.paths = AppPaths::in_folder(folder.path());
    ASSERT_TRUE(DiagnosticLog::instance().reconfigure(options.paths.log_file));
    options.port = 0;
    RecordingDialogs dialogs;
    options.dialogs = &dialogs;
    OlvaneApplication app(new MainWindow(), options);

    // Waits up to five seconds for the request to arrive. The report is read after that, once the
    // lock has been asked for.
    EXPECT_EQ(login.next_report(5'000), QByteArray("inhibit|sleep|Olvane|Listening for 911 calls|block"));
    const QStringList lines = diagnostics_text(app.diagnostics_source()).split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 16);
    EXPECT_EQ(lines[15], QStringLiteral("Sleep lock: Held (the computer does not sleep while listening)"));

    // Closing must let the lock go while the application object still exists. That object is then
    // asked for one more report, which must say so.
    app.close();
    EXPECT_EQ(login.next_report(5'000), QByteArray("released"));
    EXPECT_TRUE(diagnostics_text(app.diagnostics_source()).endsWith(QStringLiteral("\nSleep lock: Not held")));
}

// Walks three pairs of listener states over an empty history, and checks that the zero counts and
// the disabled e-mail line stay the same whatever the listeners do.
TEST_F(DiagnosticsTest, ListenerStatesAndEmptyHistory)
{
    struct Case
    {
        // The order matters, as the rows below and the assignment to states both fill UDP first
        // and TCP second.
        ListenerState udp, tcp;
        const char* line;
    };
    const Case cases[] = {
        {ListenerState::failed, ListenerState::ready, "Listener status: UDP: Failed | TCP: Ready"},
        {ListenerState::ready, ListenerState::ready, "Listener status: UDP: Ready | TCP: Ready"},
        {ListenerState::ready, ListenerState::not_yet_known, "Listener status: UDP: Ready | TCP: Starting"},
    };
    for (const Case& c : cases) {
        states = {c.udp, c.tcp};
        const QStringList got = lines();
        EXPECT_EQ(got[5], QLatin1String(c.line));
        EXPECT_EQ(got[6], QStringLiteral("Routine messages discarded: 0"));
        EXPECT_EQ(got[7], QStringLiteral("Saved emergency events: 0"));
        EXPECT_EQ(got[8], QStringLiteral("Automatic email: Disabled"));
    }
}

// The values sit on the edges: 999 gets no comma, 1000 gets its first, 100000 gets none in front
// of a full group, and the minus sign of -1234 does not count as a digit.
TEST(GroupThousandsTest, CommaBetweenGroupsOfThree)
{
    const std::pair<long long, const char*> cases[] = {
        {0, "0"}, {999, "999"}, {1000, "1,000"}, {100000, "100,000"}, {1234567, "1,234,567"}, {-1234, "-1,234"},
    };
    for (const auto& [value, text] : cases)
        EXPECT_EQ(group_thousands(value), QLatin1String(text)) << value;
}

TEST_F(DiagnosticsTest, WindowKeepsTheSnapshotOfItsMoment)
{
    store_events(1);
    services.settings->replace(settings_named(QStringLiteral("Harbor Clinic")));
    show_diagnostics(services.diagnostics(), dialogs, &main_window);
    // Nothing changes between opening the window and this call, so the text equals the window's
    // snapshot and serves as the reference for the rest of the test.
    const QString first_text = diagnostics_text(services.diagnostics());

    ASSERT_EQ(windows().size(), 1);
    // A QPointer turns null when its widget is deleted, which lets the end of the test prove that
    // closing frees the window.
    QPointer<QWidget> window = windows().front();
    // It has main_window as its parent and is still a top-level window of its own.
    EXPECT_TRUE(window->isWindow());
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Olvane 640318 Diagnostics"));
    EXPECT_EQ(window->size(), QSize(760, 480));
    auto* view = window->findChild<QPlainTextEdit*>(QStringLiteral("diagnostics_text"));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->toPlainText(), first_text);
    EXPECT_TRUE(view->isReadOnly());
    EXPECT_EQ(view->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);

    QStringList button_texts;
    for (auto* button : window->findChildren<QPushButton*>())
        button_texts.append(button->text());
#ifdef Q_OS_WIN
    // There is one more button on Windows; only the number is checked there.
    EXPECT_EQ(button_texts.size(), 3);
#else
    EXPECT_EQ(button_texts, (QStringList{QStringLiteral("Copy Diagnostics"), QStringLiteral("Close")}));
#endif

    // A new event and a new name after opening: the copy is still the opening snapshot.
    store_events(1);
    services.settings->replace(settings_named(QStringLiteral("Other Site")));
    // Puts a known wrong text on the clipboard, so a click that copies nothing cannot pass.
    QGuiApplication::clipboard()->setText(QStringLiteral("stale"));
    window->findChild<QPushButton*>(QStringLiteral("copy_diagnostics_button"))->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), first_text);
    EXPECT_TRUE(first_text.contains(QStringLiteral("Saved emergency events: 1\n")));

    // A second window is independent and has the snapshot of its own moment.
    show_diagnostics(services.diagnostics(), dialogs, &main_window);
    ASSERT_EQ(windows().size(), 2);
    // Children are listed in the order they were added, so the last one is the window just opened.
    const QString second_text = windows().back()->findChild<QPlainTextEdit*>()->toPlainText();
    // The line breaks inside the expected text also prove that the three lines follow one another.
    EXPECT_TRUE(second_text.contains(QStringLiteral("Saved emergency events: 2\nAutomatic email: Disabled\n"
                                                    "Customer/site: Other Site")));
    EXPECT_EQ(view->toPlainText(), first_text);

    window->findChild<QPushButton*>(QStringLiteral("close_diagnostics_button"))->click();
    // The closed window is deleted later through a posted event, and no event loop runs here, so
    // those events are sent by hand before the pointer is checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(window.isNull());
    EXPECT_EQ(windows().size(), 1);
}

TEST_F(DiagnosticsTest, AMegabyteCustomerNameIsCutInTheWindowAndKeptWhole)
{
    // 1 << 20 is 1,048,576 characters, far above the 1024 that the window shows.
    const QString name = QString(1 << 20, QLatin1Char('N'));
    services.settings->replace(settings_named(name));
    main_window.show();
    show_diagnostics(services.diagnostics(), dialogs, &main_window);

    ASSERT_EQ(windows().size(), 1);
    windows().front()->grab(); // lays the text out, as showing it does
    const QStringList shown = windows()
                                  .front()
                                  ->findChild<QPlainTextEdit*>(QStringLiteral("diagnostics_text"))
                                  ->toPlainText()
                                  .split(QLatin1Char('\n'));
    ASSERT_EQ(shown.size(), 15);
    // The shown name is 1024 letters and an ellipsis. The cut is for display, so the settings
    // checked next still hold the full name.
    EXPECT_EQ(shown[9], QStringLiteral("Customer/site: ") + QString(1024, QLatin1Char('N')) + QChar(0x2026));
    EXPECT_EQ(services.settings->customer_name(), name);
}

// The limit counts QChars, of which an emoji takes two. After 1023 letters its first half would be
// the 1024th and its second half the 1025th, so the whole pair is dropped and 1023 letters plus
// the ellipsis remain.
TEST(TextViewCustomerName, KeepsUpTo1024CharactersAndNeverSplitsAPair)
{
    const QString pair = QStringLiteral("\U0001F6A8");
    const struct
    {
        const char* name;
        QString given;
        QString shown;
    } cases[] = {
        {"empty", QString(), QString()},
        {"at the limit", QString(1024, QLatin1Char('a')), QString(1024, QLatin1Char('a'))},
        {"one over", QString(1025, QLatin1Char('a')), QString(1024, QLatin1Char('a')) + QChar(0x2026)},
        {"pair across the limit", QString(1023, QLatin1Char('a')) + pair + QLatin1Char('b'),
         QString(1023, QLatin1Char('a')) + QChar(0x2026)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text_view_customer_name(c.given), c.shown) << c.name;
}

TEST_F(DiagnosticsTest, UnreadableHistoryOpensNoWindowAndSaysWhy)
{
    // 4096 letters are no SQLite header, so the file exists but cannot be read as a database.
    testing::write_file(services.paths.database_file, QByteArray(4096, 'x'));
    EXPECT_THROW(diagnostics_text(services.diagnostics()), DatabaseError);

    // The same failure that throws from diagnostics_text must end here as one error box. Its
    // wording is left open, but it may not be empty.
    show_diagnostics(services.diagnostics(), dialogs, &main_window);

    EXPECT_TRUE(windows().isEmpty());
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].kind, RecordingDialogs::Kind::error);
    EXPECT_EQ(dialogs.boxes[0].title, QStringLiteral("Diagnostics"));
    EXPECT_FALSE(dialogs.boxes[0].text.isEmpty());
}

} // namespace
} // namespace olvane
