/*
 * Exercises the console channel within one process: the framing of messages first, then a
 * ConsoleServer and its ConsoleClients over a local socket in a temporary folder. The fixture
 * builds servers whose hooks read and fill its own lists, and each Console records the signals of
 * its client. Both ends live on the test's thread, so nothing moves unless the event loop is run.
 * A test therefore acts, spins until a condition holds or time runs out, and only then reads what
 * was recorded.
 */
#include "console/console_client.h"
#include "console/console_server.h"
#include "tests/support/temp_folder.h"

#include <QCborMap>
#include <QCborValue>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QThread>
#include <QtEndian>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#ifndef _WIN32
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace olvane {
namespace {

using testing::TempFolder;

// Runs the event loop until the condition holds or the time is up.
bool spin_until(const std::function<bool()>& condition, int timeout_ms)
{
    QElapsedTimer clock;
    clock.start();
    // The condition is looked at before the clock, so one that already holds succeeds whatever the
    // time limit, and events handled in the last pass still count.
    while (!condition()) {
        if (clock.elapsed() >= timeout_ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

// The numbers follow from the key, so two sample calls differ unless their keys are equal: key 5
// has event 105 and arrives at 1'767'570'000'005. Tests can then compare whole calls.
ConsoleCall sample_call(qint64 key)
{
    ConsoleCall call;
    call.key = key;
    call.event_id = qint64(key) + 100;
    call.event.received_at = QStringLiteral("2027-01-05 01:00:00 AM");
    call.event.dialed = QStringLiteral("911");
    call.event.user_name = QStringLiteral("Front Desk \u00e9");
    call.event.raw_message = QStringLiteral("<134>Emergency call 911 from 201");
    call.event.id = call.event_id;
    call.arrived_ms = 1'767'570'000'000 + qint64(key);
    return call;
}

// Puts the length prefix on by hand, so bodies the encoder would not make can be sent. The length
// is big-endian and leaves its own four bytes out: 31 bytes of body begin with 00 00 00 1F.
QByteArray frame_of(const QByteArray& body)
{
    QByteArray frame(4, Qt::Uninitialized);
    qToBigEndian(quint32(body.size()), frame.data());
    return frame + body;
}

// What a console saw, in order.
struct Seen
{
    // One greeting for each time the client attached, so the count tells a reattachment. Order is
    // kept within a list, not between lists.
    std::vector<ConsoleHello> hellos;
    std::vector<ConsoleCall> calls;
    std::vector<ConsoleAck> acks;
    std::vector<QString> detaches;
    std::vector<QString> failures;
};

// The slots hold this, so a Console has to stay at the address where it was built; the tests keep
// each as a local variable.
struct Console
{
    explicit Console(const QString& socket)
    {
        ConsoleClientOptions options;
        options.socket_name = socket;
        client = std::make_unique<ConsoleClient>(options);
        QObject::connect(client.get(), &ConsoleClient::attached,
                         [this](const ConsoleHello& hello) { seen.hellos.push_back(hello); });
        QObject::connect(client.get(), &ConsoleClient::call,
                         [this](const ConsoleCall& call) { seen.calls.push_back(call); });
        QObject::connect(client.get(), &ConsoleClient::acknowledged,
                         [this](const ConsoleAck& ack) { seen.acks.push_back(ack); });
        QObject::connect(client.get(), &ConsoleClient::detached,
                         [this](const QString& why) { seen.detaches.push_back(why); });
        QObject::connect(client.get(), &ConsoleClient::attach_failed,
                         [this](const QString& why) { seen.failures.push_back(why); });
        // Started last, when the slots are connected, so that no early signal is lost.
        client->start();
    }
    std::unique_ptr<ConsoleClient> client;
    Seen seen;
};

QString own_primary_group()
{
#ifndef _WIN32
    // getgrgid() returns storage that a later call may overwrite, so the name is copied at once. A
    // group without an entry gives an empty name.
    if (const group* found = getgrgid(getegid()))
        return QString::fromLocal8Bit(found->gr_name);
#endif
    return {};
}

// A stand-in service: the calls it holds and the acknowledgements it was given.
class ChannelTest : public ::testing::Test
{
protected:
    void SetUp() override { socket_ = folder_.file(QStringLiteral("console.socket")); }

    // The server comes back not yet listening. Its hooks refer to the fixture, which outlives a
    // server held in the test body.
    std::unique_ptr<ConsoleServer> make_server(const QString& group, bool allow_own_user = true)
    {
        ConsoleServerOptions options;
        options.socket_name = socket_;
        options.operators_group = group;
        options.allow_own_user = allow_own_user;
        options.started_ms = 1'767'560'000'000;
        options.history_file = folder_.file(QStringLiteral("Olvane_History.db"));
        ConsoleServerHooks hooks;
        // Copies the held calls when it is asked, so a test may change held_ after the server is
        // built.
        hooks.snapshot = [this] { return held_; };
        // Only notes the acknowledgement. Telling the consoles is a separate step, which a test
        // takes by calling acknowledged() on the server.
        hooks.acknowledge = [this](qint64 key, const QString& user, const QString& how) {
            acks_.push_back({key, user, how});
        };
        return std::make_unique<ConsoleServer>(options, hooks);
    }

    struct Given
    {
        qint64 key;
        QString user;
        QString how;
    };
    TempFolder folder_;
    QString socket_;
    std::vector<ConsoleCall> held_;
    std::vector<Given> acks_;
};

TEST(ConsoleProtocol, EveryKindComesBackAsItWent)
{
    // This call has its optional ids absent and its flags set, so an id invented or a flag lost on
    // the way is noticed.
    ConsoleCall earlier = sample_call(7);
    earlier.event_id.reset();
    earlier.event.id.reset();
    earlier.earlier_run = true;
    earlier.raw_cut = true;
    // A call the history has not stored is named by a negative key.
    earlier.key = -2;
    earlier.test = true;
    // 5'000'000'000 does not fit in 32 bits, so a narrowed field would show, and the two
    // ConsoleSettingsPut entries keep an absent text apart from a given one.
    const std::vector<ConsoleMessage> messages = {
        ConsoleHello{1, 42, QStringLiteral("/var/lib/olvaned/Olvane_History.db"), {sample_call(1), earlier}},
        sample_call(3),
        ConsoleAck{3, 103, 99, QStringLiteral("desk"), QStringLiteral("window")},
        ConsoleStatus{QStringLiteral("ready"), QStringLiteral("failed"), {}, QStringLiteral("in use")},
        ConsoleStatus{QStringLiteral("ready"), QStringLiteral("ready"), {}, {}, 5'000'000'000LL},
        ConsoleSettingsGet{},
        ConsoleSettings{R"({"customer_name":"A"})"},
        ConsoleSettingsPut{"{}", QStringLiteral("secret")},
        ConsoleSettingsPut{"{}", std::nullopt},
        ConsoleResult{false, QStringLiteral("Refused")},
    };
    for (const ConsoleMessage& message : messages) {
        ConsoleFrameReader reader;
        const QByteArray frame = encode_console_frame(message);
        // A byte at a time, as a slow socket may hand it over.
        for (char byte : frame) {
            // Asking early must neither yield a message nor use up the bytes gathered so far.
            EXPECT_FALSE(reader.next().has_value());
            reader.append(QByteArray(1, byte));
        }
        const std::optional<ConsoleMessage> decoded = reader.next();
        ASSERT_TRUE(decoded.has_value()) << message.index() << ": " << reader.error().value_or(QString()).toStdString();
        EXPECT_EQ(*decoded, message) << message.index();
        EXPECT_FALSE(reader.next().has_value());
        EXPECT_FALSE(reader.error().has_value());
    }
}

TEST(ConsoleProtocol, RefusesWhatIsNotAWholeVersionOneFrame)
{
    QCborMap call = QCborValue::fromCbor(encode_console_frame(sample_call(1)).mid(4)).toMap();
    // Edits one key in a copy of a good call, or removes it when the value is undefined, as a
    // default QCborValue is. A case made this way differs from a good frame in that key alone.
    const auto changed = [&call](const char* key, const QCborValue& value) {
        QCborMap copy = call;
        if (value.isUndefined())
            copy.remove(QLatin1String(key));
        else
            copy.insert(QLatin1String(key), value);
        return copy.toCborValue().toCbor();
    };
    QCborMap event = call.value(QLatin1String("event")).toMap();
    event.remove(QLatin1String("elin"));
    const struct
    {
        const char* what;
        QByteArray body;
    } cases[] = {
        {"not CBOR", QByteArray("\xff\xff\xff", 3)},
        {"cut short", call.toCborValue().toCbor().chopped(3)},
        {"bytes after", call.toCborValue().toCbor() + QByteArray(1, '\0')},
        {"not a map", QCborValue(QStringLiteral("call")).toCbor()},
        {"no version", changed("v", QCborValue())},
        {"version 2", changed("v", 2)},
        {"version as text", changed("v", QStringLiteral("1"))},
        {"unknown kind", changed("t", QStringLiteral("shutdown"))},
        {"key as text", changed("key", QStringLiteral("1"))},
        {"key zero", changed("key", 0)},
        {"test as number", changed("test", 1)},
        {"event missing a field", changed("event", event)},
        {"field as bytes", changed("event", QCborMap{{QStringLiteral("dialed"), QByteArray("911")}})},
    };
    for (const auto& bad : cases) {
        ConsoleFrameReader reader;
        // A good frame follows in the same bytes: a reader that skipped the bad one and went on
        // would return it at the second next().
        reader.append(frame_of(bad.body) + encode_console_frame(sample_call(2)));
        EXPECT_FALSE(reader.next().has_value()) << bad.what;
        EXPECT_TRUE(reader.error().has_value()) << bad.what;
        // Nothing after a bad frame is believed.
        EXPECT_FALSE(reader.next().has_value()) << bad.what;
    }
    // A length is refused from the prefix alone, before a body is awaited: zero, one more than the
    // limit, and all ones, which would be -1 if read as signed.
    for (const quint32 length : {quint32(0), quint32(CONSOLE_MAX_FRAME_BYTES + 1), quint32(0xffffffff)}) {
        ConsoleFrameReader reader;
        QByteArray header(4, Qt::Uninitialized);
        qToBigEndian(length, header.data());
        reader.append(header);
        EXPECT_FALSE(reader.next().has_value());
        EXPECT_TRUE(reader.error().has_value()) << length;
        EXPECT_EQ(reader.buffered(), 0);
    }
}

TEST(ConsoleProtocol, AHugeCallIsCutToFitItsFrame)
{
    ConsoleCall call = sample_call(1);
    // U+20AC takes three bytes in UTF-8, so the text alone is 2,700,000 bytes although it counts
    // 900,000 characters; the cut has to reckon in bytes.
    call.event.raw_message = QString(900'000, QChar(0x20ac));
    const QByteArray frame = console_call_frame(call);
    EXPECT_LE(frame.size() - 4, CONSOLE_MAX_FRAME_BYTES);
    ConsoleFrameReader reader;
    reader.append(frame);
    const std::optional<ConsoleMessage> decoded = reader.next();
    ASSERT_TRUE(decoded.has_value());
    const ConsoleCall& cut = std::get<ConsoleCall>(*decoded);
    EXPECT_EQ(cut.event.dialed, call.event.dialed);
    EXPECT_TRUE(call.event.raw_message.startsWith(cut.event.raw_message));
    EXPECT_LT(cut.event.raw_message.size(), call.event.raw_message.size());
    EXPECT_TRUE(cut.raw_cut);
}

TEST_F(ChannelTest, TwoConsolesGetEachCallAndEveryAcknowledgement)
{
    auto server = make_server(own_primary_group());
    ASSERT_TRUE(server->listen());
    Console first(socket_);
    Console second(socket_);
    ASSERT_TRUE(spin_until([&] { return server->console_count() == 2; }, 2000));
    ASSERT_TRUE(spin_until([&] { return first.client->is_attached() && second.client->is_attached(); }, 2000));
    EXPECT_EQ(first.seen.hellos.at(0).started_ms, 1'767'560'000'000);
    EXPECT_EQ(first.seen.hellos.at(0).history_file, folder_.file(QStringLiteral("Olvane_History.db")));

    server->announce(sample_call(5));
    EXPECT_TRUE(spin_until([&] { return !first.seen.calls.empty() && !second.seen.calls.empty(); }, 1000));
    EXPECT_EQ(first.seen.calls.at(0), sample_call(5));
    EXPECT_EQ(second.seen.calls.at(0), sample_call(5));

    ASSERT_TRUE(first.client->acknowledge(5, QStringLiteral("window")));
    ASSERT_TRUE(spin_until([&] { return !acks_.empty(); }, 1000));
    // A condition that never holds spins the full 100 ms, time for a doubled acknowledgement to
    // turn up before the count is checked.
    spin_until([] { return false; }, 100);
    ASSERT_EQ(acks_.size(), 1u);
    EXPECT_EQ(acks_[0].key, 5);
    EXPECT_EQ(acks_[0].how, QStringLiteral("window"));
    // Who acknowledged is what the system says of the peer.
#ifndef _WIN32
    EXPECT_EQ(acks_[0].user, QString::fromLocal8Bit(getpwuid(geteuid())->pw_name));
#endif
    // The test plays the service here; the consoles hear of the acknowledgement from this call,
    // the one that sent it included.
    server->acknowledged(ConsoleAck{5, 105, 77, acks_[0].user, acks_[0].how});
    EXPECT_TRUE(spin_until([&] { return !first.seen.acks.empty() && !second.seen.acks.empty(); }, 1000));
    EXPECT_EQ(second.seen.acks.at(0).key, 5);
    EXPECT_EQ(second.seen.acks.at(0).when_ms, 77);
}

TEST_F(ChannelTest, AConsoleAttachingLateGetsEveryUnacknowledgedCallFirst)
{
    held_ = {sample_call(1), sample_call(2)};
    held_[0].earlier_run = true;
    // More than one frame holds: the rest follow the greeting, still before anything new.
    for (qint64 key = 3; key < 3003; ++key) {
        held_.push_back(sample_call(key));
        held_.back().event.raw_message = QString(400, QLatin1Char('x'));
    }
    auto server = make_server(own_primary_group());
    ASSERT_TRUE(server->listen());
    Console late(socket_);
    // Only the server's side is awaited, so the new call is announced while the backlog may still
    // be on its way.
    ASSERT_TRUE(spin_until([&] { return server->console_count() == 1; }, 2000));
    server->announce(sample_call(9000));
    ASSERT_TRUE(spin_until([&] { return !late.seen.calls.empty() && late.seen.calls.back().key == 9000; }, 3000));
    ASSERT_EQ(late.seen.hellos.size(), 1u);
    std::vector<ConsoleCall> got = late.seen.hellos[0].calls;
    EXPECT_LT(got.size(), held_.size());
    // Greeting, then followers, less the last call, which is the new one: the sum has to equal the
    // held list in order, without gaps or repeats.
    got.insert(got.end(), late.seen.calls.begin(), late.seen.calls.end() - 1);
    EXPECT_EQ(got, held_);
}

TEST_F(ChannelTest, ConsolesAreDetachedAtOnceAndAttachAgainWhenTheServiceComesBack)
{
    auto server = make_server(own_primary_group());
    ASSERT_TRUE(server->listen());
    Console first(socket_);
    Console second(socket_);
    ASSERT_TRUE(spin_until([&] { return first.client->is_attached() && second.client->is_attached(); }, 2000));
    // Destroying the server is the service going away; the 200 ms below leave no room for a
    // console that notices only by a slow timeout.
    server.reset();
    EXPECT_TRUE(spin_until([&] { return first.seen.detaches.size() == 1 && second.seen.detaches.size() == 1; }, 200));
    EXPECT_FALSE(first.client->is_attached());

    held_ = {sample_call(4)};
    server = make_server(own_primary_group());
    ASSERT_TRUE(server->listen());
    // The clients are not started again: a second greeting means that they retried by themselves
    // on the same path.
    EXPECT_TRUE(spin_until([&] { return first.seen.hellos.size() == 2 && second.seen.hellos.size() == 2; }, 2500));
    EXPECT_EQ(second.seen.hellos.back().calls, held_);
}

TEST_F(ChannelTest, ABadFrameEndsOnlyItsOwnConnection)
{
    auto server = make_server(own_primary_group());
    ASSERT_TRUE(server->listen());
    Console good(socket_);
    ASSERT_TRUE(spin_until([&] { return good.client->is_attached(); }, 2000));
    QCborMap old_version{{QStringLiteral("v"), 2}, {QStringLiteral("t"), QStringLiteral("ack")}};
    QByteArray oversized(4, Qt::Uninitialized);
    qToBigEndian(quint32(CONSOLE_MAX_FRAME_BYTES + 1), oversized.data());
    const QByteArray bad_frames[] = {
        oversized + QByteArray(64 * 1024, 'x'),
        frame_of("garbage that is not CBOR at all"),
        frame_of(old_version.toCborValue().toCbor()),
        // A console may not speak for the service.
        encode_console_frame(sample_call(1)),
    };
    qint64 bad = 0;
    for (const QByteArray& frame : bad_frames) {
        QLocalSocket rogue;
        rogue.connectToServer(socket_);
        ASSERT_TRUE(rogue.waitForConnected(1000));
        // The rogue must be counted before it writes; otherwise the count of 1 further down would
        // prove nothing.
        ASSERT_TRUE(spin_until([&] { return server->console_count() == 2; }, 1000));
        rogue.write(frame);
        EXPECT_TRUE(spin_until([&] { return rogue.state() == QLocalSocket::UnconnectedState; }, 2000));
        // The 64 KiB behind the oversized prefix must not be counted as further bad frames.
        EXPECT_EQ(server->bad_frame_count(), ++bad);
        EXPECT_EQ(server->console_count(), 1);
    }
    server->announce(sample_call(8));
    EXPECT_TRUE(spin_until([&] { return good.seen.calls.size() == 1; }, 1000));
    EXPECT_TRUE(good.seen.detaches.empty());
    EXPECT_TRUE(acks_.empty());
}

#ifndef _WIN32
TEST_F(ChannelTest, TheSocketIsTheGroupsAlone)
{
    auto server = make_server(own_primary_group());
    ASSERT_TRUE(server->listen());
    struct stat status
    {
    };
    ASSERT_EQ(::lstat(QFile::encodeName(socket_).constData(), &status), 0);
    // Read and write for owner and group, nothing for others; the mask takes off the file type
    // bits.
    EXPECT_EQ(status.st_mode & 0777, 0660u);
    EXPECT_EQ(status.st_gid, getegid());
}

TEST_F(ChannelTest, APeerOutsideTheGroupIsRefusedWithItsReason)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root is always let in; the refusal of another user is tested across processes";
    // The test's own user is neither root nor, with this option off, the service's user: only the group counts.
    auto refusing = make_server(QStringLiteral("olvane-test-nobody-is-in-%1").arg(getpid()), false);
    ASSERT_TRUE(refusing->listen());
    Console outsider(socket_);
    ASSERT_TRUE(spin_until([&] { return !outsider.seen.failures.empty(); }, 2000));
    EXPECT_TRUE(outsider.seen.failures[0].startsWith(QStringLiteral("Refused: ")))
        << outsider.seen.failures[0].toStdString();
    EXPECT_TRUE(outsider.seen.hellos.empty());
    // At least one: the client keeps retrying and may be refused again before this line runs.
    EXPECT_GE(refusing->refused_count(), 1);
    refusing.reset();
    // The own user is still not let in as such, so what admits the waiting client this time is its
    // group.
    auto admitting = make_server(own_primary_group(), false);
    ASSERT_TRUE(admitting->listen());
    EXPECT_TRUE(spin_until([&] { return outsider.client->is_attached(); }, 2500));
}
#endif

} // namespace
} // namespace olvane
