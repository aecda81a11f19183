// The real olvaned, started as a plain process with no session, no display and no bus: what a service
// manager does at boot. Binds free ports (--port 0); scripts/ci.d/54-service.sh runs the same binary on
// port 514 under the unit's user and capabilities.

#include "base/paths.h"
#include "history/history_database.h"
#include "notify/settings_store.h"
#include "platform/service_secret.h"
#include "tests/support/history_faults.h"
#include "tests/support/mail_settings.h"
#include "tests/support/smtp_server.h"
#include "tests/support/syslog_sender.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait_until.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

namespace olvane {
namespace {

using namespace std::chrono_literals;

// The one call these tests send; "Room 12" is looked for later in the mail and in the stored row.
constexpr QByteArrayView RECORD = "Emergency call blocked! Location:\"Room 12\" Dialled:911 Usr:201:\"Front Desk\" "
                                  "Extn:201:12:TDM:M1P2";

// The service manager's end of sd_notify: a datagram socket named by NOTIFY_SOCKET.
class NotifySocket
{
public:
    // Binds the socket at once, because a notification sent before it exists would be lost. A test
    // must therefore create this object before it starts the program, and check ok first.
    explicit NotifySocket(const QString& path) : path_(path)
    {
        // Non-blocking, so received can empty the queue and return; close-on-exec, so the program
        // under test does not inherit this end.
        descriptor_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        // At most one byte less than the array is copied into a zeroed address, which keeps the
        // name terminated.
        std::memcpy(address.sun_path, name.constData(),
                    std::min<std::size_t>(name.size(), sizeof address.sun_path - 1));
        if (::bind(descriptor_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(descriptor_);
            // Marks the object as unusable for ok and keeps the destructor from closing the
            // descriptor a second time.
            descriptor_ = -1;
        }
    }
    ~NotifySocket()
    {
        if (descriptor_ >= 0)
            ::close(descriptor_);
    }
    bool ok() const { return descriptor_ >= 0; }
    // Everything sent so far, one datagram a line.
    const std::string& received()
    {
        char buffer[4096];
        // Reads until nothing is queued, when the non-blocking recv returns -1. The text is kept
        // between calls, so polling again never loses an earlier message. A datagram "READY=1"
        // becomes a line of its own, which is why the tests search with the line end.
        for (;;) {
            const ssize_t count = ::recv(descriptor_, buffer, sizeof buffer, 0);
            if (count <= 0)
                break;
            received_.append(buffer, static_cast<std::size_t>(count));
            received_ += '\n';
        }
        return received_;
    }

private:
    QString path_;
    int descriptor_ = -1;
    std::string received_;
};

QString olvaned_path()
{
    return QStringLiteral(OLVANED_PATH);
}

// Runs the program as a child process on a fresh data folder and judges it from outside: by its
// ports file, its log, its history, its mail and its exit code. Tests that care about an orderly
// end terminate the program themselves; whatever is still running afterwards is killed.
class OlvanedProgram : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!QFileInfo(olvaned_path()).isExecutable())
            GTEST_SKIP() << "build the olvaned target first";
        // Only the path is set here. The folder is not created, so a test that puts files in it
        // first has to make it.
        data = folder.file(QStringLiteral("state"));
    }
    void TearDown() override
    {
        if (program.state() != QProcess::NotRunning) {
            program.kill();
            program.waitForFinished();
        }
    }

    // Returns once the process exists, not once it listens; udp_port has to be asked before
    // anything is sent. The extra arguments go after the fixed ones.
    void start(const QProcessEnvironment& environment, const QStringList& more = {})
    {
        program.setProcessEnvironment(environment);
        program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        program.start(
            olvaned_path(),
            QStringList{QStringLiteral("--data-folder"), data, QStringLiteral("--port"), QStringLiteral("0")} + more);
        ASSERT_TRUE(program.waitForStarted(5000));
    }
    // The UDP port from DIR/ports once both listeners are bound; 0 when they are not within the time.
    quint16 udp_port()
    {
        // The line end is part of the pattern, so a partly written file is read again and not
        // taken for a shorter port number.
        const QRegularExpression line(QStringLiteral("^udp=(\\d+) tcp=(\\d+)\n$"));
        QRegularExpressionMatch match;
        testing::wait_until(
            [&] {
                match = line.match(QString::fromLatin1(testing::read_file(data + QStringLiteral("/ports"))));
                return match.hasMatch();
            },
            20s);
        return match.hasMatch() ? static_cast<quint16>(match.captured(1).toUInt()) : 0;
    }
    QString log() const { return QString::fromUtf8(testing::read_file(AppPaths::in_folder(data).log_file)); }

    testing::TempFolder folder;
    QString data;
    QProcess program;
};

// No session bus, no display: the tests' own environment has neither.
QProcessEnvironment sessionless_environment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Besides the session's own variables this drops what a service manager sets for its services,
    // so a test run started by one does not pass its notification socket or credentials on to the
    // program.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
                             "NOTIFY_SOCKET", "CREDENTIALS_DIRECTORY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));
    return environment;
}

TEST_F(OlvanedProgram, StoresLogsAndEmailsACallWithNobodySignedInAndLogsTheOpenCountOnSigterm)
{
    testing::SmtpServer server;
    ASSERT_NE(server.port(), 0);
    // The settings and the password are stored before the first start, so the folder must already
    // be there.
    ASSERT_TRUE(QDir().mkpath(data));
    NotificationSettings settings = testing::sending_to(server);
    settings.auto_send = true;
    // The password is the service's own, never the settings file's.
    const QString password = settings.password;
    settings.password.clear();
    write_settings_file(AppPaths::in_folder(data).settings_file, settings);
    std::string error;
    ASSERT_TRUE(platform::write_service_secret(data.toStdString(), password.toStdString(), error)) << error;

    NotifySocket manager(folder.file(QStringLiteral("notify")));
    ASSERT_TRUE(manager.ok());
    QProcessEnvironment environment = sessionless_environment();
    environment.insert(QStringLiteral("NOTIFY_SOCKET"), folder.file(QStringLiteral("notify")));
    start(environment);
    const quint16 port = udp_port();
    ASSERT_NE(port, 0) << log().toStdString();
    // The ports file and the notification are separate signals, so one does not show that the
    // other has been sent.
    EXPECT_TRUE(testing::wait_until([&] { return manager.received().find("READY=1\n") != std::string::npos; }, 5s))
        << manager.received();
    EXPECT_TRUE(log().contains(QStringLiteral("| INFO | MainThread | Olvane service 640318 started; data folder=") +
                               data + QLatin1Char('\n')))
        << log().toStdString();
    // Ties the log to the ports file: both must name the port the system really gave.
    EXPECT_TRUE(log().contains(QStringLiteral("Listening on UDP port %1 and TCP port ").arg(port)));

    ASSERT_TRUE(testing::send_udp(port, RECORD.toByteArray()));
    ASSERT_TRUE(testing::wait_until([&] { return server.messages().size() >= 1; }, 30s)) << log().toStdString();
    const testing::ReceivedMessage mail = testing::parse_received_message(server.messages().at(0));
    EXPECT_TRUE(mail.body.contains(QStringLiteral("Room 12"))) << mail.body.toStdString();
    // The mail and the log line need not come in a fixed order, so the log is polled too.
    EXPECT_TRUE(testing::wait_until(
        [&] {
            return log().contains(QStringLiteral("| WARNING | ")) &&
                   log().contains(QStringLiteral("Emergency event id=1 "));
        },
        10s))
        << log().toStdString();
    {
        // A second connection to a history the running service has open; the block closes it
        // before the service is told to stop.
        HistoryDatabase history(AppPaths::in_folder(data).database_file);
        const std::vector<StoredRow> rows = history.fetch_all();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].text(QStringLiteral("location")), QStringLiteral("Room 12"));
        // The server has the message before the service can note its success, so the status may
        // still be an older one at first.
        EXPECT_TRUE(testing::wait_until(
            [&] {
                const std::optional<StoredRow> row = history.fetch_one(1);
                return row && row->text(QStringLiteral("email_status")).startsWith(QStringLiteral("Sent"));
            },
            10s));
    }

    program.terminate();
    ASSERT_TRUE(program.waitForFinished(30000));
    // A process ended by an unhandled SIGTERM would count as crashed, so a normal exit shows that
    // the signal was caught.
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
    // The call was stored and mailed, but nobody acknowledged it; it therefore still counts as
    // open.
    EXPECT_TRUE(log().contains(
        QStringLiteral("| WARNING | MainThread | Closing on a shutdown request; unacknowledged emergency calls: 1\n")))
        << log().toStdString();
    // The process has ended, so whatever it sent is already queued and needs no wait.
    EXPECT_NE(manager.received().find("STOPPING=1\n"), std::string::npos) << manager.received();
}

TEST_F(OlvanedProgram, APasswordFileThatIsALinkIsNotFollowedAndSaidSo)
{
    ASSERT_TRUE(QDir().mkpath(data));
    // Whoever can write the folder's entry must not make the service read, or send, another file.
    const QString elsewhere = folder.file(QStringLiteral("elsewhere"));
    // The target exists and can be read by this user, so only the link itself can be the reason
    // for the refusal.
    testing::write_file(elsewhere, "not the password\n");
    const QString secret = data + QStringLiteral("/smtp-password");
    ASSERT_TRUE(QFile::link(elsewhere, secret));
    start(sessionless_environment());
    // A refused password costs the service its mail, not its listeners: it must still come up and
    // take calls.
    ASSERT_NE(udp_port(), 0) << log().toStdString();
    EXPECT_TRUE(log().contains(QStringLiteral("| WARNING | MainThread | Email app password not read: ") + secret +
                               QStringLiteral(": a symbolic link, not read; alert emails fail until it can be read\n")))
        << log().toStdString();
    program.terminate();
    ASSERT_TRUE(program.waitForFinished(30000));
    // No call was sent in this test, and the closing line is written even with a count of 0, then
    // as INFO and not as WARNING.
    EXPECT_TRUE(log().contains(
        QStringLiteral("| INFO | MainThread | Closing on a shutdown request; unacknowledged emergency calls: 0\n")));
}

// A backup holding the history at boot must not keep the service from listening: the call is announced and
// journaled at once, and stored once the file is free.
TEST_F(OlvanedProgram, AHistoryHeldByAnotherProcessAtTheStartDelaysOnlyTheRow)
{
    ASSERT_TRUE(QDir().mkpath(data));
    const QString database_file = AppPaths::in_folder(data).database_file;
    {
        // Creates the history and closes it again, so there is a complete file to lock and the
        // lock does not meet a connection of this test.
        HistoryDatabase made(database_file);
    }
    testing::HistoryLockHolder lock(database_file);
    // Without the lock the test would pass through the ordinary path and show nothing.
    ASSERT_TRUE(lock.locked());
    start(sessionless_environment());
    const quint16 port = udp_port();
    ASSERT_NE(port, 0) << log().toStdString();
    // The ports are already known here while the lock is still held, which proves that listening
    // did not wait for the file.
    EXPECT_TRUE(log().contains(QStringLiteral("Another process holds the history file ") + database_file +
                               QStringLiteral(": the service starts without waiting for it")))
        << log().toStdString();
    ASSERT_TRUE(testing::send_udp(port, RECORD.toByteArray()));
    // This must appear before the lock is released below; the row cannot have been written yet.
    EXPECT_TRUE(testing::wait_until(
        [&] { return log().contains(QStringLiteral("Emergency event announced before it was stored")); }, 20s))
        << log().toStdString();
    lock.release();
    EXPECT_TRUE(testing::wait_until(
        [&] {
            // Opens the history anew on each try. A count of exactly 1 shows that the delayed call
            // was stored, and stored only once.
            HistoryDatabase history(database_file);
            return history.count() == 1;
        },
        30s))
        << log().toStdString();
    program.terminate();
    ASSERT_TRUE(program.waitForFinished(30000));
    EXPECT_EQ(program.exitCode(), 0);
}

// The permission bits of a file in the data folder; -1 when it is not there.
int mode_of(const QString& path)
{
    // Follows links, as stat does, so the bits are those of the file a link points to.
    struct stat status
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return -1;
    // Drops the file type and keeps the permission bits with setuid, setgid and sticky: 0100640
    // becomes 0640. A stray special bit would thus show up as a difference.
    return static_cast<int>(status.st_mode & 07777);
}

// Consoles read the history file themselves: the operators' group gets it to read, never to write, and
// nothing else of the folder; without that group the folder stays the service's alone.
TEST_F(OlvanedProgram, TheHistoryAloneIsReadableByTheOperatorsGroup)
{
    // The last two fields are the modes expected once the service is running: 0750 lets the group
    // enter the folder and 0640 lets it read the history, while 0700 and 0600 leave both to the
    // owner.
    struct Case
    {
        const char* name;
        bool own_group; // else a group that does not exist
        int folder;
        int history;
    };
    for (const Case& test : {Case{"operators' group", true, 0750, 0640}, Case{"no such group", false, 0700, 0600}}) {
        SCOPED_TRACE(test.name);
        testing::TempFolder run_folder;
        // Points the fixture at this round's folder, so that start, udp_port and log all use it
        // and nothing is left over from the other case.
        data = run_folder.file(QStringLiteral("state"));
        const AppPaths paths = AppPaths::in_folder(data);
        ASSERT_TRUE(QDir().mkpath(data));
        // Left open by hand or an earlier copy: the start closes them again.
        ASSERT_EQ(::chmod(QFile::encodeName(data).constData(), 0777), 0);
        write_settings_file(paths.settings_file, NotificationSettings{});
        // Each file starts out wider than it may end, so the 0600 checked below can only come from
        // the program's start.
        ASSERT_EQ(::chmod(QFile::encodeName(paths.settings_file).constData(), 0664), 0);
        std::string error;
        ASSERT_TRUE(platform::write_service_secret(data.toStdString(), "Service-Pass", error)) << error;
        const QString password_file = QDir(data).filePath(QStringLiteral("smtp-password"));
        ASSERT_EQ(::chmod(QFile::encodeName(password_file).constData(), 0640), 0);

        // The group of the running process surely exists and can be given to its files without
        // root.
        const QString group =
            test.own_group ? QString::fromLocal8Bit(getgrgid(getegid())->gr_name) : QStringLiteral("olvane-no-group");
        start(sessionless_environment(), {QStringLiteral("--operators-group"), group});
        const quint16 port = udp_port();
        ASSERT_NE(port, 0) << log().toStdString();
        ASSERT_TRUE(testing::send_udp(port, RECORD.toByteArray()));
        // Waits for the call to be stored, so the history and the files beside it have been
        // written to before their modes are read.
        ASSERT_TRUE(testing::wait_until([&] { return log().contains(QStringLiteral("Emergency event id=1 ")); }, 10s))
            << log().toStdString();

        EXPECT_EQ(mode_of(data), test.folder);
        EXPECT_EQ(mode_of(paths.database_file), test.history);
        // What SQLite keeps beside the history while it is open, in rollback or WAL mode.
        for (const char* beside : {"-journal", "-wal", "-shm"}) {
            // Which of these files exist depends on the journal mode and the moment, so a missing
            // one is passed over; one that exists must match the history, or readers in the group
            // could not open it.
            if (const int mode = mode_of(paths.database_file + QLatin1String(beside)); mode != -1) {
                EXPECT_EQ(mode, test.history) << beside;
            }
        }
        // The group gets none of these, not even in the case where it may read the history.
        for (const QString& own : {paths.settings_file, password_file, paths.log_file})
            EXPECT_EQ(mode_of(own), 0600) << own.toStdString();
        // Compares in both directions: the warning must be there when the group is missing and
        // must not be there when it exists.
        EXPECT_EQ(log().contains(QStringLiteral(" | WARNING | MainThread | Could not give the group "
                                                "olvane-no-group the history to read")),
                  !test.own_group)
            << log().toStdString();

        program.terminate();
        // The process must be gone before the next round, which starts the same QProcess again,
        // and before this round's folder is removed.
        ASSERT_TRUE(program.waitForFinished(30000));
        // Closed, the history is one file again, still the group's to read.
        EXPECT_EQ(mode_of(paths.database_file), test.history);
    }
}

TEST_F(OlvanedProgram, ASecondServiceOnTheSameDataFolderStopsAtOnce)
{
    start(sessionless_environment());
    // The first service has to be fully up, so that it is surely the one that owns the folder when
    // the second starts.
    ASSERT_NE(udp_port(), 0) << log().toStdString();
    QProcess second;
    second.setProcessEnvironment(sessionless_environment());
    // The second also asks for free ports, so a clash of ports cannot be what stops it; only the
    // folder is shared.
    second.start(olvaned_path(),
                 {QStringLiteral("--data-folder"), data, QStringLiteral("--port"), QStringLiteral("0")});
    ASSERT_TRUE(second.waitForFinished(20000));
    EXPECT_EQ(second.exitCode(), 1);
    // The refusal is read from the log in the shared folder, the same file the first service
    // writes to.
    EXPECT_TRUE(
        log().contains(QStringLiteral("| ERROR | MainThread | olvaned is already running for this data folder")));
}

// Wrong arguments have to end the program by itself, with status 2 and a hint on standard error,
// so a caller can tell them from the status 1 of a failed start.
TEST(OlvanedCommandLine, UsageErrorsEndWithStatusTwo)
{
    if (!QFileInfo(olvaned_path()).isExecutable())
        GTEST_SKIP() << "build the olvaned target first";
    // 65536 is one more than the highest port, and "x" is no number; then come an argument without
    // an option and an option that does not exist.
    for (const QStringList& arguments :
         {QStringList{QStringLiteral("--port"), QStringLiteral("65536")},
          QStringList{QStringLiteral("--port"), QStringLiteral("x")}, QStringList{QStringLiteral("stray")},
          QStringList{QStringLiteral("--bogus")}}) {
        QProcess program;
        program.start(olvaned_path(), arguments);
        ASSERT_TRUE(program.waitForFinished(10000));
        EXPECT_EQ(program.exitCode(), 2) << arguments.join(QLatin1Char(' ')).toStdString();
        EXPECT_TRUE(program.readAllStandardError().contains("Try 'olvaned --help'"));
    }
    QProcess help;
    help.start(olvaned_path(), {QStringLiteral("--help")});
    ASSERT_TRUE(help.waitForFinished(10000));
    // Asking for help is no error, so the status is 0 and the text goes to standard output.
    EXPECT_EQ(help.exitCode(), 0);
    EXPECT_TRUE(help.readAllStandardOutput().contains("--data-folder DIR"));
}

} // namespace
} // namespace olvane
