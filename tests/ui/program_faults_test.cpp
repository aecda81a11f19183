/*
 * Runs the built program as a separate process on a prepared data folder and judges it from
 * outside: by exit status, standard error, log records, file permissions and stored history. The
 * usual path is to lay out the files, call run() and compare the ProgramRun it returns. Two tests
 * drive QProcess themselves, one to pass command-line options and one to act while the program is
 * running and then start it again. The log tells a test how far a start has come, so the texts
 * expected here must match the program's records exactly. Tests that need Unix modes, FIFOs or
 * another user are left out on Windows.
 */
#include "base/constants.h"
#include "history/history_database.h"
#include "intake/event_store.h"
#include "tests/support/history_faults.h"
#include "tests/support/other_user.h"
#include "tests/support/program_process.h"
#include "tests/support/syslog_sender.h"
#include "tests/support/temp_folder.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <functional>
#include <map>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace olvane {
namespace {

using testing::program_path;

// What one call of run() saw of the program. Check finished before the exit fields: after a forced
// kill they describe the kill and not the program's own ending.
struct ProgramRun
{
    // Set only by a run with until_started; a run that waits for the program to end by itself
    // leaves it false whatever the log holds.
    bool started = false; // the "started" record was written
    bool finished = false;
    // The starting values are those of a failure, so a result that was not filled in cannot pass
    // for a normal end with status 0.
    QProcess::ExitStatus exit_status = QProcess::CrashExit;
    int exit_code = -1;
    QString error_output;
    // The whole log file as it stood after the run, with the records of earlier runs on the same
    // folder; messages_after() cuts those off.
    QString log;
};

// The messages of the records written after `earlier` (the file's content before the run), in order.
QStringList messages_after(const QString& log, const QString& earlier = {})
{
    QStringList messages;
    // The cut is by length alone, so `earlier` must be exactly what the file began with. Empty
    // lines are dropped.
    for (const QString& line : log.mid(earlier.size()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // A record has at least three separators: "time | INFO | MainThread | text" becomes "INFO
        // | MainThread | text", which can be compared without knowing the time. Lines with fewer,
        // such as "an older record", are skipped. Separators inside the text survive, since
        // section() keeps everything from field 1 on.
        if (line.count(QStringLiteral(" | ")) >= 3)
            messages.append(line.section(QStringLiteral(" | "), 1));
    }
    return messages;
}

// The start record in the form messages_after() returns, without its time, so the two can be
// compared directly.
QString start_record(const QString& data_folder)
{
    return QStringLiteral("INFO | MainThread | Olvane %1 started; data folder=%2")
        .arg(QString::fromUtf8(APP_VERSION), data_folder);
}

// Every test gets a new fixture object and with it its own temporary folder, so no log, history or
// settings file carries over from one test to another.
class ProgramFaults : public ::testing::Test
{
protected:
    // A skip raised here also keeps the test body from running, so a missing program shows as
    // skipped tests and not as a row of failures.
    void SetUp() override
    {
        if (!QFileInfo(program_path()).isExecutable())
            GTEST_SKIP() << "build the olvane target first";
    }

    // Where the program keeps its files for a given LOCALAPPDATA. Tests use it both to plant files
    // before a start and to find them afterwards, so it must follow the program's own choice of
    // folder.
    QString data_folder(const QString& local_app_data) const
    {
        return local_app_data + QStringLiteral("/Morrowell/Olvane");
    }

    // Starts the program with LOCALAPPDATA set; when `until_started`, sends SIGTERM once the "started"
    // record is in the log, else waits for the program to end by itself.
    ProgramRun run(const QString& local_app_data, bool until_started, const std::function<void()>& in_child = {},
                   const QString& executable = program_path())
    {
        QProcess program;
        program.setProcessEnvironment(testing::program_environment(local_app_data));
        // The modifier runs in the child process after the fork and before the program is loaded,
        // so a change of user made there affects the program and not the test.
        if (in_child)
            program.setChildProcessModifier(in_child);
        program.start(executable, {});
        ProgramRun result;
        const QString log_file = data_folder(local_app_data) + QStringLiteral("/Olvane_Application.log");
        // If the process cannot be started, the block is skipped and the result keeps started as
        // false.
        if (until_started && program.waitForStarted(5000)) {
            QElapsedTimer waited;
            waited.start();
            while (program.state() == QProcess::Running && waited.elapsed() < 30000) {
                if (testing::read_file(log_file).contains(" started; data folder=")) {
                    result.started = true;
                    break;
                }
                QThread::msleep(50);
            }
            // Sent even when the start record did not appear within 30 seconds, so that a slow or
            // stuck program is still asked to close before the wait below.
            program.terminate();
        }
        // Records whether the program ended without force. The kill that follows a timeout only
        // clears the process away and does not turn finished to true.
        result.finished = program.waitForFinished(30000);
        if (!result.finished) {
            program.kill();
            program.waitForFinished();
        }
        result.exit_status = program.exitStatus();
        result.exit_code = program.exitCode();
        // Standard error and the log are read after the process has ended, so they include what it
        // wrote while closing.
        result.error_output = QString::fromLocal8Bit(program.readAllStandardError());
        result.log = QString::fromUtf8(testing::read_file(log_file));
        return result;
    }

    // Holds one subfolder for each start or case, which then serves as that program's
    // LOCALAPPDATA.
    testing::TempFolder folder;
};

// The settings file never keeps the program from starting: whatever cannot be used is left out.
TEST_F(ProgramFaults, StartsAndClosesCleanlyWhateverTheSettingsFileHolds)
{
    const struct
    {
        // Serves as the trace label and also as the name of the case's folder, so it must be
        // unique within the table and usable as a file name.
        const char* name;
        QByteArray content;
    } cases[] = {
        {"garbage", "\x01\x02 this { is : not JSON"},
        {"a JSON array", R"(["customer_name", "North Site", 587])"},
        {"a byte-order mark", "\xEF\xBB\xBF{\"customer_name\": \"North Site\", \"auto_send\": false}"},
        {"wrong member types", R"({"customer_name": 42, "smtp_server": ["a"], "smtp_port": "587", )"
                               R"("security": null, "recipients": {}, "auto_send": "yes", "password_encrypted": 7})"},
        {"10 MB", "{\"customer_name\": \"North Site\", \"notes\": \"" + QByteArray(10 * 1024 * 1024, 'n') + "\"}"},
        {"invalid UTF-8", "{\"customer_name\": \"North \xFF\xFE Site\", \"smtp_port\": 25}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString local_app_data = folder.file(QString::fromLatin1(c.name));
        // The program would make this folder itself, but the settings file has to be in place
        // before the start.
        ASSERT_TRUE(QDir().mkpath(data_folder(local_app_data)));
        const QString settings_file = data_folder(local_app_data) + QStringLiteral("/Olvane_Email_Settings.json");
        testing::write_file(settings_file, c.content);

        // Port 514 may be taken or out of reach here; a listener failure is shown, never fatal.
        const ProgramRun result = run(local_app_data, true);
        EXPECT_TRUE(result.started) << result.log.toStdString() << result.error_output.toStdString();
        // Fatal, unlike the check before it: the exit status and code below mean nothing for a
        // program that had to be killed.
        ASSERT_TRUE(result.finished);
        EXPECT_EQ(result.exit_status, QProcess::NormalExit);
        EXPECT_EQ(result.exit_code, 0);
        // The closing record shows that SIGTERM led to an orderly close. The line break at the end
        // of the pattern makes sure nothing follows the word in that record.
        EXPECT_TRUE(result.log.contains(
            QStringLiteral(" | INFO | MainThread | Olvane %1 closing\n").arg(QString::fromUtf8(APP_VERSION))))
            << result.log.toStdString();
        EXPECT_FALSE(result.log.contains(QStringLiteral("Fatal application error")));
        // Compared inside EXPECT_TRUE so that a mismatch in the 10 MB case does not print both
        // contents.
        EXPECT_TRUE(testing::read_file(settings_file) == c.content) << "starting never rewrites the file";
    }
}

// A history file that is not a sound database stops the program on the fatal path: logged with the
// database's reason, a failure status, no crash.
TEST_F(ProgramFaults, ADamagedHistoryFileEndsTheStartOnTheFatalPath)
{
    const QString good_path = folder.file(QStringLiteral("good.db"));
    {
        // The inner block ends the database object before the file is read back as plain bytes
        // below.
        HistoryDatabase good(good_path);
        EventRecord event;
        event.received_at = QStringLiteral("2024-01-01 12:00:00 PM");
        // Thirty messages of over 3000 characters come to more than 90,000 bytes, or at least 22
        // pages of 4096 bytes. The table therefore spans many pages, and cutting the file in half
        // takes away pages that the remaining ones still refer to.
        for (int k = 0; k < 30; ++k) {
            event.raw_message = QStringLiteral("Emergency %1 ").arg(k) + QString(3000, QLatin1Char('y'));
            good.insert(event);
        }
    }
    const QByteArray good = testing::read_file(good_path);
    // With 4096-byte pages, page 2 is bytes 4096 to 8191. Replacing it by the same number of bytes
    // leaves the file size and the header in page 1 intact, so the file is still recognised as a
    // database and the damage shows when the table is read.
    QByteArray overwritten = good;
    // Page 2 holds the root of the events table, which the history list reads at start.
    overwritten.replace(4096, 4096, QByteArray(4096, '\xA5'));

    const struct
    {
        const char* name;
        QByteArray content;
        // The database's own wording, which depends on the damage: the text file, 4500 bytes long,
        // has no valid header, while the other two keep theirs and fail on their pages. The extra
        // 100 bytes in the second case put the cut inside a page and not on a page boundary.
        const char* reason;
    } cases[] = {
        {"text file", QByteArray("not a database\n").repeated(300), "file is not a database"},
        {"cut in half", good.left(good.size() / 2 + 100), "database disk image is malformed"},
        {"table root overwritten", overwritten, "database disk image is malformed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString local_app_data = folder.file(QString::fromLatin1(c.name));
        ASSERT_TRUE(QDir().mkpath(data_folder(local_app_data)));
        const QString database_file = data_folder(local_app_data) + QStringLiteral("/Olvane_History.db");
        testing::write_file(database_file, c.content);

        // No signal is sent: the program has to end by itself, and one that stayed open would show
        // as not finished.
        const ProgramRun result = run(local_app_data, false);
        ASSERT_TRUE(result.finished);
        // Tells a program that returned a failure status from one ended by a signal, which the
        // exit code alone does not settle.
        EXPECT_EQ(result.exit_status, QProcess::NormalExit) << "no crash";
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_TRUE(result.log.contains(QStringLiteral(" | ERROR | MainThread | Fatal application error\n")))
            << result.log.toStdString();
        EXPECT_TRUE(result.log.contains(QString::fromLatin1(c.reason))) << result.log.toStdString();
        // The bare word is wider than the start record's text, so no record may speak of a start
        // in any form.
        EXPECT_FALSE(result.log.contains(QStringLiteral("started")));
        EXPECT_TRUE(testing::read_file(database_file) == c.content) << "the damaged file is left for repair";
    }
}

// The options end the program before it makes its data folder or binds a port, so they work beside a
// running copy; anything else on the command line is refused with a usage error.
TEST_F(ProgramFaults, HelpAndVersionPrintAndEndWithoutTouchingTheDataFolderOrThePorts)
{
    // Held here where this process may: a copy that went on to listen would report the port as in use.
    QUdpSocket held_port;
    // The bind may fail, because the port is taken or needs more rights than this process has. The
    // result is kept so that the check at the end runs only when the port is really held here.
    const bool holds_port = held_port.bind(QHostAddress::AnyIPv4, LISTEN_PORT, QAbstractSocket::DontShareAddress);

    const struct
    {
        const char* name;
        QStringList arguments;
        // `out` is a fragment that standard output must contain, or empty when nothing may be
        // printed. `error` is compared in full, so the cases that succeed must leave standard
        // error empty.
        int exit_code;
        QString out;
        QString error;
    } cases[] = {
        {"--help", {QStringLiteral("--help")}, 0, QStringLiteral("Usage: olvane [options]\n"), QString()},
        {"-h", {QStringLiteral("-h")}, 0, QStringLiteral("  -v, --version  Show the version and exit.\n"), QString()},
        {"--version", {QStringLiteral("--version")}, 0, QStringLiteral("Olvane 640318\n"), QString()},
        {"a toolkit option before -v",
         {QStringLiteral("-platform"), QStringLiteral("offscreen"), QStringLiteral("-v")},
         0,
         QStringLiteral("Olvane 640318\n"),
         QString()},
        {"unknown option",
         {QStringLiteral("--listen-port=515")},
         2,
         QString(),
         QStringLiteral("olvane: Unknown option 'listen-port'.\nTry 'olvane --help' for more information.\n")},
        {"unknown argument",
         {QStringLiteral("/tmp/file.csv")},
         2,
         QString(),
         QStringLiteral("olvane: Unexpected argument '/tmp/file.csv'.\nTry 'olvane --help' for more information.\n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString home = folder.file(QString::fromLatin1(c.name));
        ASSERT_TRUE(QDir().mkpath(home));
        // Started directly because run() passes no arguments and keeps no standard output.
        QProcess program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // LOCALAPPDATA, the home folder and the XDG folders all lead below `home`, so a settings
        // or cache folder made by the program or its toolkit would be found by the emptiness
        // check.
        environment.insert(QStringLiteral("LOCALAPPDATA"), home);
        environment.insert(QStringLiteral("HOME"), home);
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/cache"));
        // An inherited setting such as offscreen would let the toolkit start without a display and
        // so hide a need for one.
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        environment.remove(QStringLiteral("DISPLAY")); // no window system is needed for either
        program.setProcessEnvironment(environment);
        program.start(program_path(), c.arguments);
        // A program that went on to open its window would still be running after 10 seconds.
        // Leaving the test here also ends it, since QProcess kills a running process when it is
        // destroyed.
        ASSERT_TRUE(program.waitForFinished(10000)) << "the program went on to run";
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), c.exit_code);
        const QString out = QString::fromLocal8Bit(program.readAllStandardOutput());
        const QString error = QString::fromLocal8Bit(program.readAllStandardError());
        // The empty case needs its own check: every string contains the empty string, so
        // contains() would accept unexpected output.
        if (c.out.isEmpty())
            EXPECT_TRUE(out.isEmpty()) << out.toStdString();
        else
            EXPECT_TRUE(out.contains(c.out)) << out.toStdString();
        EXPECT_EQ(error, c.error);
        // The filters take in hidden and system entries as well, so a dot folder or a socket
        // counts as something made.
        EXPECT_TRUE(QDir(home).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
            << "nothing is made, not even the data folder";
    }
    // A datagram sent to the port must still arrive at the socket bound before the loop, which
    // shows that none of the starts took the port over.
    if (holds_port) {
        QUdpSocket sender;
        sender.writeDatagram("still ours", QHostAddress::LocalHost, LISTEN_PORT);
        EXPECT_TRUE(held_port.waitForReadyRead(5000)) << "the port held here was left alone";
    }
}

// The operator closes the program while another process holds the history: the calls not yet stored are
// journaled as the program ends, and the next start stores each of them once.
TEST_F(ProgramFaults, ClosingWhileAnotherProcessHoldsTheHistoryKeepsEveryCallForTheNextStart)
{
    const QString local_app_data = folder.file(QStringLiteral("held"));
    ASSERT_TRUE(QDir().mkpath(data_folder(local_app_data)));
    const QString database_file = data_folder(local_app_data) + QStringLiteral("/Olvane_History.db");
    const QString log_file = data_folder(local_app_data) + QStringLiteral("/Olvane_Application.log");
    QProcess program;
    // Shared by both starts, so the second one finds the log, journal and history of the first.
    const QProcessEnvironment environment = testing::program_environment(local_app_data);
    program.setProcessEnvironment(environment);
    program.start(program_path(), {});
    ASSERT_TRUE(program.waitForStarted(5000));
    // Waits until the log holds the text `count` times, counted over the whole file. It gives up
    // after 30 seconds, or at once when the listener has failed, since no call can arrive then.
    // The last read decides the result, whatever ended the loop.
    const auto wait_for_log = [&](const QByteArray& text, int count) {
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 30000 && testing::read_file(log_file).count(text) < count &&
               !testing::read_file(log_file).contains("UDP listener failed"))
            QThread::msleep(50);
        return testing::read_file(log_file).count(text) >= count;
    };
    ASSERT_TRUE(wait_for_log(" started; data folder=", 1));
    // Taken after the start record so that the start itself is not held up; from here on the calls
    // meet a locked history.
    testing::HistoryLockHolder lock(database_file);
    ASSERT_TRUE(lock.locked());
    // Five calls with different extensions, 601 to 605, so that each can be told from the others
    // when the stored rows are counted.
    for (int extension = 601; extension <= 605; ++extension)
        testing::send_udp(LISTEN_PORT, "Emergency call blocked! Dialled:911 Usr:" + QByteArray::number(extension) +
                                           ":\"Desk\" Extn:" + QByteArray::number(extension) + ":12:TDM:M1P2");
    // The program is ended first on this path. A listener that could not use the port is a matter
    // of the machine and skips the test; any other cause is a failure, shown with the log.
    if (!wait_for_log("Emergency event announced before it was stored", 5)) {
        program.kill();
        program.waitForFinished();
        if (testing::read_file(log_file).contains("UDP listener failed"))
            GTEST_SKIP() << "port " << LISTEN_PORT
                         << " is taken or out of reach here: " << testing::read_file(log_file).toStdString();
        FAIL() << testing::read_file(log_file).toStdString();
    }
    // Each was journaled before it was announced, so closing has nothing left to write.
    EXPECT_EQ(testing::read_file(EventStore::journal_path(database_file)).count('\n'), 5);
    program.terminate();
    ASSERT_TRUE(program.waitForFinished(30000));
    EXPECT_EQ(program.exitCode(), 0);
    // Still five lines: closing neither wrote the waiting calls a second time nor dropped them
    // while the history was locked.
    EXPECT_EQ(testing::read_file(EventStore::journal_path(database_file)).count('\n'), 5);

    // Released before the restart, so that the second start can write the journaled calls to the
    // history.
    lock.release();
    QProcess restart;
    restart.setProcessEnvironment(environment);
    restart.start(program_path(), {});
    ASSERT_TRUE(restart.waitForStarted(5000));
    // "5 saved" with "0 saved before" shows that no call had reached the history in the first run.
    // The result is kept and checked later, so that the program is closed first even when the
    // record is missing.
    const bool replayed = wait_for_log("Emergency events from an earlier run: 5 saved in the history, 0 saved before, "
                                       "0 could not be saved, 0 unreadable lines\n",
                                       1);
    restart.terminate();
    ASSERT_TRUE(restart.waitForFinished(30000));
    EXPECT_TRUE(replayed) << testing::read_file(log_file).toStdString();
    HistoryDatabase history(database_file);
    // Counts rows by extension. A lost call leaves four keys instead of five, and a call stored
    // twice gives its extension a count of 2, so the two checks together prove one row for each
    // call.
    std::map<QString, int> rows;
    for (const StoredRow& row : history.fetch_all())
        ++rows[row.text(QStringLiteral("user_extension"))];
    EXPECT_EQ(rows.size(), 5u);
    for (const auto& [extension, count] : rows)
        EXPECT_EQ(count, 1) << extension.toStdString();
    // Once every call is stored the journal must be gone, or a later start would find the same
    // calls again.
    EXPECT_FALSE(QFileInfo::exists(EventStore::journal_path(database_file)));
}

#ifndef _WIN32
// The permission bits, with the set-user, set-group and sticky bits. A path that cannot be
// examined gives 0, which equals none of the modes expected here, so a missing file fails the
// comparison.
unsigned int mode_of(const QString& path)
{
    // The word struct is needed because stat is also the name of the function called below.
    struct stat status
    {
    };
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// On a shared computer the history of every call must not be readable by other users: a new data folder is
// made private, and one left open by an earlier copy is closed at start, with one record saying so.
TEST_F(ProgramFaults, TheDataFolderAndItsFilesAreForThisUserOnly)
{
    const QString fresh = folder.file(QStringLiteral("fresh"));
    const ProgramRun first = run(fresh, true);
    ASSERT_TRUE(first.started) << first.log.toStdString() << first.error_output.toStdString();
    // value(0) gives an empty string for an empty list, so a log without records fails the
    // comparison instead of reading past the end.
    EXPECT_EQ(messages_after(first.log).value(0).toStdString(), start_record(data_folder(fresh)).toStdString())
        << first.log.toStdString();
    EXPECT_EQ(mode_of(data_folder(fresh)), 0700u);
    for (const char* name : {"Olvane_History.db", "Olvane_Application.log"})
        EXPECT_EQ(mode_of(data_folder(fresh) + QLatin1Char('/') + QLatin1String(name)), 0600u) << name;
    // A folder made private from the beginning has nothing to tighten, so no such record may
    // appear.
    EXPECT_FALSE(first.log.contains(QStringLiteral("Tightened the permissions")));

    const QString older = folder.file(QStringLiteral("older"));
    const QString data = data_folder(older);
    ASSERT_TRUE(QDir().mkpath(data));
    {
        // Opening and closing a real history leaves a database file that the program can use when
        // it starts.
        HistoryDatabase history(data + QStringLiteral("/Olvane_History.db"));
    }
    testing::write_file(data + QStringLiteral("/Olvane_Email_Settings.json"), R"({"customer_name": "North Site"})");
    testing::write_file(data + QStringLiteral("/Olvane_Application.log"), "an older record\n");
    // The modes are set outright because those given at creation depend on the umask of whoever
    // runs the tests.
    for (const QString& path : QDir(data).entryList(QDir::Files))
        ASSERT_EQ(::chmod(QFile::encodeName(data + QLatin1Char('/') + path).constData(), 0644), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(data).constData(), 0755), 0);

    const ProgramRun second = run(older, true);
    ASSERT_TRUE(second.started) << second.log.toStdString() << second.error_output.toStdString();
    // The start record opens the run; what the start found follows it.
    const QStringList records = messages_after(second.log, QStringLiteral("an older record\n"));
    ASSERT_GE(records.size(), 2) << second.log.toStdString();
    EXPECT_EQ(records[0].toStdString(), start_record(data).toStdString()) << second.log.toStdString();
    EXPECT_TRUE(records[1].startsWith(QStringLiteral("INFO | MainThread | Tightened the permissions")))
        << second.log.toStdString();
    EXPECT_EQ(mode_of(data), 0700u);
    // The folder is listed again after the run, so files made during it are checked along with
    // those planted before.
    for (const QString& path : QDir(data).entryList(QDir::Files))
        EXPECT_EQ(mode_of(data + QLatin1Char('/') + path), 0600u) << path.toStdString();
    EXPECT_EQ(second.log.count(QStringLiteral(" | INFO | MainThread | Tightened the permissions of the data folder and "
                                              "its files to this user only (were: data folder 0755, ")),
              1)
        << second.log.toStdString();
    EXPECT_TRUE(second.log.contains(QStringLiteral("Olvane_Email_Settings.json 0644")));

    const ProgramRun third = run(older, true);
    ASSERT_TRUE(third.started);
    // The log still holds the record of the second run, so a count of 1 means that the third start
    // found everything private and added none.
    EXPECT_EQ(third.log.count(QStringLiteral("Tightened the permissions")), 1) << "only a change is recorded";
}

// A file the user cannot change (another user's, left by a copy run as root) never stops the start: it is
// named in a WARNING, and everything else is still made private.
TEST_F(ProgramFaults, AFileThatCannotBeMadePrivateIsLoggedAndTheProgramStillStarts)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can leave a file of another user in the folder";
    // Others may now pass through the temporary folder; without this the program, running as
    // another user, could reach neither its own copy nor its data folder.
    QFile::setPermissions(folder.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                             QFileDevice::ReadOther | QFileDevice::ExeOther);
    QString why;
    const std::optional<QString> program =
        testing::copy_for_nobody(program_path(), folder.file(QStringLiteral("bin")), &why);
    if (!program)
        GTEST_SKIP() << "cannot run the program as uid 65534: " << why.toStdString();
    const QString local_app_data = folder.file(QStringLiteral("foreign"));
    const QString data = data_folder(local_app_data);
    ASSERT_TRUE(QDir().mkpath(data));
    ASSERT_EQ(::chmod(QFile::encodeName(data).constData(), 0755), 0);
    // The folder belongs to the user the program runs as, who can therefore tighten it and create
    // files in it. Its mode of 0755 gives the start something to change.
    ASSERT_EQ(::chown(QFile::encodeName(data).constData(), testing::NOBODY, testing::NOBODY), 0);
    // Written after the change of owner, so it stays root's file inside the other user's folder:
    // readable, but its mode cannot be changed. It is not the log in use, so logging itself is not
    // blocked.
    const QString foreign = data + QStringLiteral("/Olvane_Application.log.1");
    testing::write_file(foreign, "a record of a copy run as root\n");
    ASSERT_EQ(::chmod(QFile::encodeName(foreign).constData(), 0644), 0);

    const ProgramRun result = run(local_app_data, true, testing::become_nobody_or_exit, *program);
    // Status 126 is taken as the child's failure to change user, so it is not mistaken for a
    // result of the program.
    ASSERT_NE(result.exit_code, 126) << "cannot run as nobody";
    EXPECT_TRUE(result.started) << result.log.toStdString() << result.error_output.toStdString();
    EXPECT_TRUE(
        result.log.contains(QStringLiteral(" | WARNING | MainThread | Could not make the data folder private "
                                           "to this user: Olvane_Application.log.1: Operation not permitted\n")))
        << result.log.toStdString();
    // The closing bracket straight after 0755 matters: the file that could not be changed must not
    // be listed among those that were.
    EXPECT_TRUE(result.log.contains(QStringLiteral("to this user only (were: data folder 0755)\n")));
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(data + QStringLiteral("/Olvane_History.db")), 0600u);
}

// A settings file that is no regular file, or far too big, once hung the start or exhausted memory.
TEST_F(ProgramFaults, ASettingsFileThatIsNoRegularFileOfAtMostOneMebibyteStartsWithTheDefaults)
{
    const struct
    {
        const char* name;
        // Puts the unusable entry at the given path and tells whether that worked, so a case that
        // could not be set up fails instead of testing an absent file.
        std::function<bool(const QString&)> make;
    } cases[] = {
        {"a FIFO", [](const QString& path) { return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0; }},
        {"a link to /dev/zero", [](const QString& path) { return QFile::link(QStringLiteral("/dev/zero"), path); }},
        {"300 MB",
         [](const QString& path) {
             // Resizing gives the file its length without writing 300 MB from here.
             QFile file(path);
             return file.open(QIODevice::WriteOnly) && file.resize(300'000'000);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString local_app_data = folder.file(QString::fromLatin1(c.name));
        ASSERT_TRUE(QDir().mkpath(data_folder(local_app_data)));
        ASSERT_TRUE(c.make(data_folder(local_app_data) + QStringLiteral("/Olvane_Email_Settings.json")));
        const ProgramRun result = run(local_app_data, true);
        EXPECT_TRUE(result.started) << result.log.toStdString() << result.error_output.toStdString();
        ASSERT_TRUE(result.finished);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_TRUE(result.log.contains(QStringLiteral(" | WARNING | MainThread | Settings file ")))
            << result.log.toStdString();
        // Even with a warning about the settings, the start record has to be the first one in the
        // log.
        EXPECT_EQ(messages_after(result.log).value(0).toStdString(),
                  start_record(data_folder(local_app_data)).toStdString())
            << result.log.toStdString();
        EXPECT_TRUE(result.log.contains(QStringLiteral("; the default settings are in effect\n")));
    }
}

// A FIFO in the log's place once stopped the start for good: no window, no listener, no call stored.
TEST_F(ProgramFaults, AFifoInThePlaceOfTheLogIsMovedAsideAndTheProgramStarts)
{
    const QString local_app_data = folder.file(QStringLiteral("fifo-log"));
    ASSERT_TRUE(QDir().mkpath(data_folder(local_app_data)));
    const QString log_file = data_folder(local_app_data) + QStringLiteral("/Olvane_Application.log");
    ASSERT_EQ(::mkfifo(QFile::encodeName(log_file).constData(), 0600), 0);
    const ProgramRun result = run(local_app_data, true);
    EXPECT_TRUE(result.started) << result.log.toStdString() << result.error_output.toStdString();
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exit_code, 0);
    // Qt lists FIFOs as system entries, so the filter has to be System; Files would not find the
    // one moved aside.
    const QStringList aside = QDir(data_folder(local_app_data))
                                  .entryList({QStringLiteral("Olvane_Application.log.unusable-*")}, QDir::System);
    ASSERT_EQ(aside.size(), 1);
    // lstat looks at the entry itself without following a link, so this proves that the FIFO was
    // moved and not replaced by something else.
    struct stat info = {};
    ASSERT_EQ(::lstat(QFile::encodeName(data_folder(local_app_data) + QLatin1Char('/') + aside[0]).constData(), &info),
              0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    // The three values go into one arg() call, which fills them in together, so a percent sign in
    // a path is not taken for a later placeholder.
    EXPECT_TRUE(result.log.contains(QStringLiteral(" | WARNING | MainThread | The diagnostic log %1 was not a regular "
                                                   "file; moved it to %2/%3 and started a new log\n")
                                        .arg(log_file, data_folder(local_app_data), aside[0])))
        << result.log.toStdString();
    // The new log is opened before the start record, and its note still comes after it.
    const QStringList records = messages_after(result.log, QString());
    ASSERT_GE(records.size(), 2) << result.log.toStdString();
    EXPECT_EQ(records[0].toStdString(), start_record(data_folder(local_app_data)).toStdString())
        << result.log.toStdString();
}

// Takes write access away at three depths: the parent of the data folder, the folder itself, and
// the log alone. In each case the reason must reach standard error, since the log cannot be
// written.
TEST_F(ProgramFaults, AFolderOrLogWithoutWriteAccessStopsWithTheReasonOnStandardError)
{
    // Permission bits do not stop root, so the program runs as "nobody" then, from a copy that nobody can
    // reach: the build may sit in a private home folder.
    const bool as_root = ::geteuid() == 0;
    const std::function<void()> drop_root = testing::become_nobody_or_exit;
    QString program = program_path();
    // The test's temporary folder is private to its owner.
    QFile::setPermissions(folder.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                             QFileDevice::ReadOther | QFileDevice::ExeOther);
    if (as_root) {
        QString why;
        const std::optional<QString> copy = testing::copy_for_nobody(program, folder.file(QStringLiteral("bin")), &why);
        if (!copy)
            GTEST_SKIP() << "cannot run the program as uid 65534: " << why.toStdString();
        program = *copy;
    }
    // Read and pass-through rights remain for the owner and for others, because the program runs
    // as the owner in a normal run and as "nobody" under root. The path can thus be followed, and
    // it is the writing that fails.
    const QFileDevice::Permissions read_only =
        QFileDevice::ReadOwner | QFileDevice::ExeOwner | QFileDevice::ReadOther | QFileDevice::ExeOther;

    // The data folder is deliberately not made here, so the start fails on creating it.
    const QString locked_parent = folder.file(QStringLiteral("locked-parent"));
    ASSERT_TRUE(QDir().mkpath(locked_parent));
    ASSERT_TRUE(QFile::setPermissions(locked_parent, read_only));

    const QString locked_folder = folder.file(QStringLiteral("locked-folder"));
    ASSERT_TRUE(QDir().mkpath(data_folder(locked_folder)));
    ASSERT_TRUE(QFile::setPermissions(data_folder(locked_folder), read_only));

    const QString locked_log = folder.file(QStringLiteral("locked-log"));
    ASSERT_TRUE(QDir().mkpath(data_folder(locked_log)));
    // The folder stays writable for either user, so the log file's own mode is the one thing in
    // the way.
    QFile::setPermissions(data_folder(locked_log), read_only | QFileDevice::WriteOwner | QFileDevice::WriteOther);
    const QString log_file = data_folder(locked_log) + QStringLiteral("/Olvane_Application.log");
    // The content has to be written before the write permission is taken away in the next step.
    testing::write_file(log_file, "an older record\n");
    ASSERT_TRUE(QFile::setPermissions(log_file, QFileDevice::ReadOwner | QFileDevice::ReadOther));

    const struct
    {
        const char* name;
        QString local_app_data;
        QString message;
    } cases[] = {
        {"read-only parent folder", locked_parent,
         QStringLiteral("Olvane cannot start: the data folder ") + data_folder(locked_parent) +
             QStringLiteral(" cannot be created: Permission denied")},
        {"read-only data folder", locked_folder,
         QStringLiteral("Olvane cannot start: the diagnostic log ") + data_folder(locked_folder) +
             QStringLiteral("/Olvane_Application.log cannot be opened: Permission denied")},
        {"read-only log file", locked_log,
         QStringLiteral("Olvane cannot start: the diagnostic log ") + log_file +
             QStringLiteral(" cannot be opened: Permission denied")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty function makes run() set no modifier, so without root the program runs as the
        // current user.
        const ProgramRun result = run(c.local_app_data, false, as_root ? drop_root : std::function<void()>{}, program);
        ASSERT_TRUE(result.finished);
        ASSERT_NE(result.exit_code, 126) << "cannot run as nobody";
        EXPECT_EQ(result.exit_status, QProcess::NormalExit);
        EXPECT_EQ(result.exit_code, 1);
        // A search and not a full comparison, so other lines on standard error do not matter.
        EXPECT_TRUE(result.error_output.contains(c.message)) << result.error_output.toStdString();
        // The start must stop before it creates a history. In the third case the folder would have
        // allowed one, so there the check does not rest on the permissions.
        EXPECT_FALSE(QFileInfo::exists(data_folder(c.local_app_data) + QStringLiteral("/Olvane_History.db")));
    }
    // The refused start left the existing log as it was, with nothing added or cut off.
    EXPECT_EQ(testing::read_file(log_file), QByteArray("an older record\n"));
}
#endif

} // namespace
} // namespace olvane
