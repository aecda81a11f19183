// The real olvaned with consoles attached through its channel: each console a process of its own.

#include "base/paths.h"
#include "history/alert_acknowledgements.h"
#include "notify/settings_store.h"
#include "tests/support/console_peer.h"
#include "tests/support/syslog_sender.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait_until.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <grp.h>
#include <unistd.h>

#include <chrono>

namespace olvane {
namespace {

using namespace std::chrono_literals;
using testing::ConsolePeer;

// Only the location varies; the calls are otherwise alike.
QByteArray record(const char* location)
{
    return QByteArray("Emergency call blocked! Location:\"") + location +
           "\" Dialled:911 Usr:201:\"Front Desk\" Extn:201:12:TDM:M1P2";
}

// Starts and stops the program as a child process on a data folder that stays in place between
// runs. A test may call stop and start again: the history, the settings and the socket path are
// the same, while the port is a new one each time.
class OlvanedConsoles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The program is a separate build target, so a missing binary skips the tests and does not
        // fail them.
        if (!QFileInfo(QStringLiteral(OLVANED_PATH)).isExecutable())
            GTEST_SKIP() << "build the olvaned target first";
        data = folder.file(QStringLiteral("state"));
        socket = folder.file(QStringLiteral("console.socket"));
        ASSERT_TRUE(QDir().mkpath(data));
        NotificationSettings settings;
        settings.alerting.record_acknowledgements = true;
        settings.alerting.reopen_alerts = true;
        // Written before the program first runs, so both options are already on when the first
        // call comes in.
        write_settings_file(AppPaths::in_folder(data).settings_file, settings);
    }
    void TearDown() override { stop(); }

    void start()
    {
        // The file of an earlier run would match at once and give a port nobody listens on any
        // more.
        QFile::remove(data + QStringLiteral("/ports"));
        // The operators' group is the test's own group, which exists on this machine and which the
        // consoles, started by this same user, belong to.
        const group* own = getgrgid(getegid());
        program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        program.start(QStringLiteral(OLVANED_PATH),
                      {QStringLiteral("--data-folder"), data, QStringLiteral("--port"), QStringLiteral("0"),
                       QStringLiteral("--console-socket"), socket, QStringLiteral("--operators-group"),
                       QString::fromLocal8Bit(own->gr_name)});
        ASSERT_TRUE(program.waitForStarted(5000));
        // The pattern asks for the whole line with its line end, so a file caught half written
        // does not match. "udp=40001 tcp=40002" and a line end gives port 40001.
        const QRegularExpression line(QStringLiteral("^udp=(\\d+) tcp=(\\d+)\n$"));
        QRegularExpressionMatch match;
        testing::wait_until(
            [&] {
                match = line.match(QString::fromLatin1(testing::read_file(data + QStringLiteral("/ports"))));
                return match.hasMatch();
            },
            20s);
        ASSERT_TRUE(match.hasMatch()) << log().toStdString();
        port = quint16(match.captured(1).toUInt());
    }
    void stop()
    {
        // Makes a second stop harmless, so TearDown can call it after a test that has stopped the
        // program itself.
        if (program.state() == QProcess::NotRunning)
            return;
        // Sends SIGTERM, which lets the program close in order; it is killed only if it is still
        // running after 20 seconds.
        program.terminate();
        if (!program.waitForFinished(20000)) {
            program.kill();
            program.waitForFinished();
        }
    }
    QString log() const { return QString::fromUtf8(testing::read_file(AppPaths::in_folder(data).log_file)); }

    testing::TempFolder folder;
    QString data;
    QString socket;
    QProcess program;
    quint16 port = 0;
};

TEST_F(OlvanedConsoles, TwoConsolesShareEachCallItsOneAcknowledgementAndTheServicesRestartAndStop)
{
    start();
    // Both peers stay alive until the end of the test, so the later lines come from the same two
    // consoles attaching again.
    ConsolePeer first(QStringLiteral(OLVANE_CONSOLE_PEER_HELPER), socket);
    ConsolePeer second(QStringLiteral(OLVANE_CONSOLE_PEER_HELPER), socket);
    ASSERT_EQ(first.line(QStringLiteral("attached"), 5000), QStringLiteral("attached"));
    ASSERT_EQ(second.line(QStringLiteral("attached"), 5000), QStringLiteral("attached"));

    ASSERT_TRUE(testing::send_udp(port, record("Room 12")));
    EXPECT_EQ(first.line(QStringLiteral("call"), 1000), QStringLiteral("call 1"));
    EXPECT_EQ(second.line(QStringLiteral("call"), 1000), QStringLiteral("call 1"));

    // Only the first console acknowledges. It learns the result the same way the second does, as a
    // line from the service.
    first.say("ack 1");
    const std::optional<QString> in_first = first.line(QStringLiteral("ack"), 1000);
    const std::optional<QString> in_second = second.line(QStringLiteral("ack"), 1000);
    // A line that did not come in time is an empty optional, so both are checked before they are
    // read.
    ASSERT_TRUE(in_first && in_second);
    EXPECT_TRUE(in_first->startsWith(QStringLiteral("ack 1 "))) << in_first->toStdString();
    // The whole line must match, so both consoles show the same details of the one
    // acknowledgement.
    EXPECT_EQ(*in_second, *in_first);
    const QString database = AppPaths::in_folder(data).database_file;
    // The consoles may be told before the row is written, hence the wait.
    EXPECT_TRUE(testing::wait_until([&] { return fetch_acknowledgement(database, 1, 100).has_value(); }, 5s));
    // Recorded once, though both consoles were told.
    EXPECT_EQ(log().count(QStringLiteral("Alert acknowledged id=1 ")), 1) << log().toStdString();

    // A second call left unacknowledged through a restart: both consoles see the service go and come back
    // with it.
    ASSERT_TRUE(testing::send_udp(port, record("Room 14")));
    // Both must have the call before the service is stopped, or its return would prove nothing.
    ASSERT_EQ(first.line(QStringLiteral("call"), 1000), QStringLiteral("call 2"));
    ASSERT_EQ(second.line(QStringLiteral("call"), 1000), QStringLiteral("call 2"));
    stop();
    // Tells of the detachment without the consoles asking; what matters is that the line comes
    // within two seconds.
    EXPECT_TRUE(first.line(QStringLiteral("detached"), 2000));
    EXPECT_TRUE(second.line(QStringLiteral("detached"), 2000));
    start();
    // With call 2 still open the line now ends in 2, where the first attach, with no call open,
    // gave the word alone.
    EXPECT_EQ(first.line(QStringLiteral("attached"), 5000), QStringLiteral("attached 2"));
    EXPECT_EQ(second.line(QStringLiteral("attached"), 5000), QStringLiteral("attached 2"));

    // Stopped for good: both told at once.
    stop();
    EXPECT_TRUE(first.line(QStringLiteral("detached"), 2000));
    EXPECT_TRUE(second.line(QStringLiteral("detached"), 2000));
}

} // namespace
} // namespace olvane
