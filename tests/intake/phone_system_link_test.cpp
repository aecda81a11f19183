#include "intake/phone_system_link.h"

#include "base/ipv4_address.h"
#include "intake/full_test.h"
#include "intake/intake_pipeline.h"
#include "tests/support/intake_rig.h"
#include "tests/support/syslog_sender.h"

#include <QDateTime>

#include <gtest/gtest.h>

namespace olvane {
namespace {

using namespace std::chrono_literals;

const QByteArray ROUTINE = "<30>Jan  1 00:00:00 ipo routine keepalive";
const QByteArray EMERGENCY = "<134>Emergency call blocked! Location:\"Lobby\" Dialled:911 "
                             "FailCause:\"None\" Usr:201:\"Front Desk\" Extn:201:130:TDM:M1P30";

std::uint32_t address(const char* text)
{
    return *parse_ipv4_address(QString::fromLatin1(text));
}

TEST(Ipv4Address, OnlyTheDottedFormTheListenersWrite)
{
    EXPECT_EQ(parse_ipv4_address(u"192.168.0.10"), 0xC0A8000Au);
    EXPECT_EQ(parse_ipv4_address(u"0.0.0.0"), 0u);
    EXPECT_EQ(parse_ipv4_address(u"255.255.255.255"), 0xFFFFFFFFu);
    for (const char16_t* bad : {u"", u"1.2.3", u"1.2.3.4.5", u"1.2.3.256", u"01.2.3.4", u"1.2.3.4 ", u"a.b.c.d",
                                u"1..3.4", u"1.2.3.", u"1234.2.3.4", u"::1"})
        EXPECT_FALSE(parse_ipv4_address(QStringView(bad))) << QString::fromUtf16(bad).toStdString();
    EXPECT_EQ(split_address_list(QStringLiteral(" 10.0.0.1,;10.0.0.2 ; ,")),
              (QStringList{QStringLiteral("10.0.0.1"), QStringLiteral("10.0.0.2")}));
}

// The pipeline on one thread: what a record with no text, or the program's own test, does to the stamp.
TEST(PhoneSystemLinkPipeline, OnlyRecordsWithTextAndNoTestOfOursCount)
{
    testing::TempFolder folder;
    IntakePipeline pipeline(std::make_shared<HistoryDatabase>(folder.file(QStringLiteral("h.db"))),
                            std::make_shared<MessageQueue>(), nullptr, nullptr);
    const std::shared_ptr<PhoneSystemLink> link = pipeline.link();
    const struct
    {
        const char* name;
        QByteArray payload;
        const char* source;
        bool counts;
    } cases[] = {
        {"empty", QByteArray(), "10.0.0.9", false},
        {"blanks and NULs only", QByteArray("  \t\0\0 \r\n", 9), "10.0.0.9", false},
        {"the full test from this computer", FULL_TEST_RECORD, "127.0.0.1", false},
        {"a routine record", ROUTINE, "10.0.0.9", true},
        {"a marked record from the network is not ours", FULL_TEST_RECORD, "10.0.0.9", true},
    };
    qint64 wall = 1'700'000'000'000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const qint64 before = link->last_record_ms();
        Arrival arrival = pipeline.arrival_now();
        arrival.wall_ms = ++wall;
        pipeline.handle_message(c.payload, QString::fromLatin1(c.source), QStringLiteral("UDP"), arrival);
        EXPECT_EQ(link->last_record_ms(), c.counts ? wall : before);
    }
    // The full test taught no address either: the marked record from the network did.
    EXPECT_EQ(link->known_addresses(), std::vector<std::uint32_t>{address("10.0.0.9")});
}

// Real datagrams to the listener on 127.0.0.1, sent from other loopback addresses as from other hosts.
class PhoneSystemLinkOnLoopback : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(rig.start());
        link = rig.pipeline->link();
    }
    // Sends one routine record and waits until the intake has counted it as routine.
    void routine_from(const char* source)
    {
        // A new millisecond, so a record that counts moves the stamp.
        const qint64 stamp = link->last_record_ms();
        ASSERT_TRUE(testing::wait_until([&] { return QDateTime::currentMSecsSinceEpoch() > stamp; }, 1s));
        const long long routine = rig.pipeline->discarded_messages();
        ASSERT_TRUE(testing::send_udp_from(source, rig.udp_port(), ROUTINE));
        ASSERT_TRUE(testing::wait_until([&] { return rig.pipeline->discarded_messages() > routine; }, 5s));
    }
    void emergency_from(const char* source, const QByteArray& record = EMERGENCY)
    {
        const qint64 stamp = link->last_record_ms();
        ASSERT_TRUE(testing::wait_until([&] { return QDateTime::currentMSecsSinceEpoch() > stamp; }, 1s));
        const std::size_t events = rig.events().size();
        ASSERT_TRUE(testing::send_udp_from(source, rig.udp_port(), record));
        ASSERT_TRUE(testing::wait_until([&] { return rig.events().size() > events; }, 5s));
    }

    testing::IntakeRig rig;
    std::shared_ptr<PhoneSystemLink> link;
};

TEST_F(PhoneSystemLinkOnLoopback, OnceItsAddressIsLearnedAnotherHostNoLongerCounts)
{
    // No address known yet: any record with text proves the link.
    routine_from("127.0.0.3");
    const qint64 first = link->last_record_ms();
    EXPECT_GT(first, 0);

    emergency_from("127.0.0.2");
    EXPECT_EQ(link->known_addresses(), std::vector<std::uint32_t>{address("127.0.0.2")});
    const qint64 call = link->last_record_ms();
    EXPECT_GT(call, first);

    // A printer or switch that syslogs to this computer every so often hides nothing now.
    for (int i = 0; i < 8; ++i)
        routine_from("127.0.0.3");
    EXPECT_EQ(link->last_record_ms(), call);

    routine_from("127.0.0.2");
    EXPECT_GT(link->last_record_ms(), call);
}

TEST_F(PhoneSystemLinkOnLoopback, TheFullTestNeitherCountsNorTeachesAnAddress)
{
    std::string error;
    const std::size_t events = rig.events().size();
    ASSERT_TRUE(send_full_test(rig.udp_port(), error)) << error;
    ASSERT_TRUE(testing::wait_until([&] { return rig.events().size() > events; }, 5s));
    EXPECT_EQ(link->last_record_ms(), 0);
    EXPECT_TRUE(link->known_addresses().empty());
}

TEST_F(PhoneSystemLinkOnLoopback, NamedAddressesAreTheOnlyOnesThatCount)
{
    link->name_addresses({address("127.0.0.4"), address("127.0.0.6"), address("127.0.0.4")});
    EXPECT_EQ(link->known_addresses(), (std::vector<std::uint32_t>{address("127.0.0.4"), address("127.0.0.6")}));
    routine_from("127.0.0.3");
    EXPECT_EQ(link->last_record_ms(), 0);
    // A call from elsewhere is announced, but neither counts nor joins the operator's list.
    emergency_from("127.0.0.5");
    EXPECT_EQ(link->last_record_ms(), 0);
    EXPECT_EQ(link->known_addresses().size(), 2u);

    routine_from("127.0.0.6");
    const qint64 named = link->last_record_ms();
    EXPECT_GT(named, 0);

    // Named no more: learning starts again from nothing.
    link->name_addresses({});
    routine_from("127.0.0.3");
    EXPECT_GT(link->last_record_ms(), named);
}

} // namespace
} // namespace olvane
