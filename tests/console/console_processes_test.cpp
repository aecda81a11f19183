// Consoles in processes of their own: the helper prints what it sees, a line each.

#include "console/console_client.h"
#include "console/console_server.h"
#include "tests/support/console_peer.h"
#include "tests/support/log_capture.h"
#include "tests/support/other_user.h"
#include "tests/support/temp_folder.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>

#include <grp.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace olvane {
namespace {

using testing::TempFolder;

// The helper as built beside the tests.
class PeerProcess : public testing::ConsolePeer
{
public:
    // By default the helper runs as the user of the tests; a test that needs another user passes a
    // copy of the program which that user can reach.
    explicit PeerProcess(const QString& socket, const QString& program = QStringLiteral(OLVANE_CONSOLE_PEER_HELPER),
                         bool as_nobody = false)
        : ConsolePeer(program, socket, as_nobody)
    {
    }
};

// The server under test lives in this process, so waiting has to run its event loop: a plain sleep
// would leave the helpers unanswered.
bool spin_until(const std::function<bool()>& condition, int timeout_ms)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() >= timeout_ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

ConsoleCall call_of(qint64 key)
{
    ConsoleCall call;
    call.key = key;
    call.event.dialed = QStringLiteral("911");
    return call;
}

QString primary_group()
{
    const group* found = getgrgid(getegid());
    return found ? QString::fromLocal8Bit(found->gr_name) : QString();
}

// Stands for the running service: destroying it ends the server, and a new one on the same path is
// a restart. The hooks hold this, so it is kept behind a pointer or as a local and not moved.
struct Service
{
    Service(const QString& socket, const QString& group)
    {
        ConsoleServerOptions options;
        options.socket_name = socket;
        options.operators_group = group;
        ConsoleServerHooks hooks;
        hooks.snapshot = [this] { return held; };
        hooks.acknowledge = [this](qint64 key, const QString&, const QString&) { acks.push_back(key); };
        server = std::make_unique<ConsoleServer>(options, hooks);
    }
    std::vector<ConsoleCall> held;
    std::vector<qint64> acks;
    // Declared last and so destroyed first, while the lists its hooks use still exist.
    std::unique_ptr<ConsoleServer> server;
};

TEST(ConsoleProcesses, TwoConsolesFollowTheServiceThroughARestart)
{
    // Made first, so it goes last, after the service and the consoles that use the socket in it.
    TempFolder folder;
    const QString socket = folder.file(QStringLiteral("console.socket"));
    auto service = std::make_unique<Service>(socket, primary_group());
    ASSERT_TRUE(service->server->listen());
    PeerProcess first(socket);
    PeerProcess second(socket);
    // Five seconds, because the helper process has to start first; the later waits are for
    // consoles already running.
    ASSERT_TRUE(first.line(QStringLiteral("attached"), 5000));
    ASSERT_TRUE(second.line(QStringLiteral("attached"), 5000));

    service->server->announce(call_of(5));
    EXPECT_EQ(first.line(QStringLiteral("call"), 1000), QStringLiteral("call 5"));
    EXPECT_EQ(second.line(QStringLiteral("call"), 1000), QStringLiteral("call 5"));

    first.say("ack 5");
    ASSERT_TRUE(spin_until([&] { return !service->acks.empty(); }, 1000));
    // The hook only noted the key. The test now does the service's part and tells both consoles,
    // the acknowledging one included.
    service->server->acknowledged(ConsoleAck{5, std::nullopt, 1, QStringLiteral("desk"), QStringLiteral("window")});
    EXPECT_EQ(first.line(QStringLiteral("ack"), 1000), QStringLiteral("ack 5 desk"));
    EXPECT_EQ(second.line(QStringLiteral("ack"), 1000), QStringLiteral("ack 5 desk"));
    EXPECT_EQ(service->acks, std::vector<qint64>{5});

    // Restarted with a call unacknowledged: both learn it went, and get the call once it is back.
    service.reset();
    EXPECT_TRUE(first.line(QStringLiteral("detached"), 500));
    EXPECT_TRUE(second.line(QStringLiteral("detached"), 500));
    service = std::make_unique<Service>(socket, primary_group());
    // Filled before listen(), so that call 6 is in the first greeting this server can give.
    service->held = {call_of(6)};
    ASSERT_TRUE(service->server->listen());
    // 6 is the key of the held call: it came with the greeting, not as a call of its own.
    EXPECT_EQ(first.line(QStringLiteral("attached"), 2500), QStringLiteral("attached 6"));
    EXPECT_EQ(second.line(QStringLiteral("attached"), 2500), QStringLiteral("attached 6"));
}

TEST(ConsoleProcesses, AnotherUserIsLetInOnlyAsAMemberOfTheGroup)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a console as another user";
    TempFolder folder;
    // The other user must be able to pass through the folder to run the copied helper and to reach
    // the socket.
    ASSERT_EQ(::chmod(QFile::encodeName(folder.path()).constData(), 0755), 0);
    QString why;
    const std::optional<QString> helper =
        testing::copy_for_nobody(QStringLiteral(OLVANE_CONSOLE_PEER_HELPER), folder.file(QStringLiteral("bin")), &why);
    if (!helper)
        GTEST_SKIP() << why.toStdString();
    const QString socket = folder.file(QStringLiteral("console.socket"));
    // The group's name differs between systems, so it is looked up by its number.
    const group* nobodys = getgrgid(testing::NOBODY);
    ASSERT_NE(nobodys, nullptr);
    const QString nobody_group = QString::fromLocal8Bit(nobodys->gr_name);
    {
        // Open to every user on the file system, so that only the credentials stand in the way.
        Service service(socket, QStringLiteral("root"));
        ASSERT_TRUE(service.server->listen());
        // The socket file exists only once the server listens, so its mode is widened here and not
        // before.
        ASSERT_EQ(::chmod(QFile::encodeName(socket).constData(), 0666), 0);
        PeerProcess outsider(socket, *helper, true);
        const std::optional<QString> failed = outsider.line(QStringLiteral("failed"), 3000);
        ASSERT_TRUE(failed);
        EXPECT_TRUE(failed->contains(QStringLiteral("Refused: user nobody is not a member of the operators' group")))
            << failed->toStdString();
        EXPECT_GE(service.server->refused_count(), 1);
        EXPECT_EQ(service.server->console_count(), 0);
    }
    // The first service and its console ended with their block, which leaves the path to this one.
    // The user is the same and the socket's mode is not widened: only the group has changed.
    Service service(socket, nobody_group);
    ASSERT_TRUE(service.server->listen());
    PeerProcess member(socket, *helper, true);
    EXPECT_TRUE(member.line(QStringLiteral("attached"), 3000));
    // And root, the service's own user here, always.
    PeerProcess root(socket);
    EXPECT_TRUE(root.line(QStringLiteral("attached"), 3000));
}

// A server of another account holds the channel: a console reads nothing it says and sends it nothing, unless
// that account is the one the service is said to run as. (Root, the console's own user here, is believed by
// every other test: their servers run in the test process.)
TEST(ConsoleProcesses, AConsoleBelievesOnlyAServerOfTheServicesAccount)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a server as another user";
    // Made before any client, so that the warnings of all three cases are caught.
    testing::LogCapture log;
    TempFolder folder;
    ASSERT_EQ(::chmod(QFile::encodeName(folder.path()).constData(), 0755), 0);
    QString why;
    const std::optional<QString> helper =
        testing::copy_for_nobody(QStringLiteral(OLVANE_CONSOLE_PEER_HELPER), folder.file(QStringLiteral("bin")), &why);
    if (!helper)
        GTEST_SKIP() << why.toStdString();
    // A folder of the other account's, as one made by someone else would be.
    const QString run = folder.file(QStringLiteral("run"));
    ASSERT_EQ(::mkdir(QFile::encodeName(run).constData(), 0755), 0);
    // Only the owner changes, as -1 leaves the group alone; the helper, running as that user, can
    // then create its socket here.
    ASSERT_EQ(::chown(QFile::encodeName(run).constData(), testing::NOBODY, static_cast<gid_t>(-1)), 0);
    const QString socket = run + QStringLiteral("/console.socket");
    testing::ConsolePeer impostor(*helper, QStringList{QStringLiteral("--serve"), socket}, true);
    // Listening before the first client starts, so that a failure below is a refusal and not a
    // missing server.
    ASSERT_TRUE(impostor.line(QStringLiteral("listening"), 5000));

    struct Case
    {
        QString service_user;
        bool believed;
    };
    // No account named, one that does not exist, and the one that really runs the server: only the
    // last may be believed.
    const Case cases[] = {
        {QString(), false},
        {QStringLiteral("olvane-no-such-user"), false},
        {QStringLiteral("nobody"), true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.service_user.toStdString());
        ConsoleClientOptions options;
        options.socket_name = socket;
        options.service_user = test.service_user;
        // A short pause between tries, so that three refusals fit well inside the three seconds
        // allowed.
        options.retry_ms = 50;
        ConsoleClient client(options);
        std::vector<QString> failures;
        bool attached = false;
        QObject::connect(&client, &ConsoleClient::attach_failed,
                         [&failures](const QString& why) { failures.push_back(why); });
        QObject::connect(&client, &ConsoleClient::attached, [&attached] { attached = true; });
        client.start();
        if (test.believed) {
            ASSERT_TRUE(spin_until([&] { return attached; }, 3000));
            EXPECT_EQ(client.hello().calls.size(), std::size_t{1});
            EXPECT_TRUE(client.put_settings("{}", QStringLiteral("secret")));
            // This also shows that the helper reports what reaches it, which gives the silence of
            // the other two cases its meaning.
            EXPECT_TRUE(impostor.line(QStringLiteral("settings_put with a password"), 2000));
            continue;
        }
        // Tried again and again, refused each time, and never attached to it.
        ASSERT_TRUE(spin_until([&] { return failures.size() >= 3; }, 3000));
        EXPECT_FALSE(attached);
        EXPECT_TRUE(client.server_refused());
        EXPECT_GE(client.refused_servers(), 3);
        EXPECT_TRUE(failures.front().contains(QStringLiteral("the server runs as user nobody")))
            << failures.front().toStdString();
        // Each send returns false, as there is no server the client accepts.
        EXPECT_FALSE(client.acknowledge(1, QStringLiteral("window")));
        EXPECT_FALSE(client.put_settings("{}", QStringLiteral("secret")));
        EXPECT_FALSE(client.request_settings());
        // Nothing reached it.
        EXPECT_FALSE(impostor.line(QStringLiteral("settings"), 100));
        EXPECT_FALSE(impostor.line(QStringLiteral("ack"), 0));
    }

    // Once per console and account, then counted.
    const QStringList warnings = log.messages(QStringLiteral("WARNING"));
    // Two unbelieved cases with one client each make two warnings, although each client was
    // refused at least three times.
    EXPECT_EQ(warnings.filter(QStringLiteral("is served by nobody, not by the Olvane service")).size(), 2)
        << warnings.join(QLatin1Char('\n')).toStdString();
    // How many refusals are left to count depends on timing, so the number is matched by pattern;
    // one tally for each refused client.
    EXPECT_EQ(warnings.filter(QRegularExpression(QStringLiteral("was served by nobody \\d+ more times"))).size(), 2);
}

} // namespace
} // namespace olvane
