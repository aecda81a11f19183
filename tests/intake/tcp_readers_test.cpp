#include "intake/listener_failures.h"
#include "intake/tcp_readers.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace olvane {
namespace {

using namespace std::chrono_literals;
using Clock = TcpReaderTable::Clock;

struct HandoverCase
{
    const char* name;
    std::string data;
    std::size_t mark;
    std::size_t window;
    std::size_t expected;
};

// The row's name, not its bytes, in the test list and in failures.
void PrintTo(const HandoverCase& row, std::ostream* out)
{
    *out << row.name;
}

class TcpHandover : public ::testing::TestWithParam<HandoverCase>
{
};

TEST_P(TcpHandover, CutsAtTheLastRecordBoundary)
{
    const HandoverCase& c = GetParam();
    EXPECT_EQ(tcp_handover_length(c.data.data(), c.data.size(), c.mark, c.window), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, TcpHandover,
                         ::testing::Values(
                             // The last line break wins over later blanks, also past the mark.
                             HandoverCase{"line_feed", "one\ntwo three", 10, 8, 4},
                             HandoverCase{"carriage_return", "one two\rthree four", 12, 16, 8},
                             HandoverCase{"break_past_the_mark", "aaaa bbbbbbbb\ncc", 10, 8, 14},
                             // No break in the window before the mark: the last blank.
                             HandoverCase{"break_out_of_the_window", "a\nbbbbbbbbbbbb cc", 14, 6, 15},
                             HandoverCase{"tab", "abcdefgh\tijk", 10, 8, 9},
                             // Neither: cut at the end.
                             HandoverCase{"hard_cut", "abcdefghijklmnop", 10, 8, 16},
                             HandoverCase{"break_just_outside_the_window", "ab\ncdefghijkl", 12, 9, 13}),
                         [](const ::testing::TestParamInfo<HandoverCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(SyslogRecordStarts, EveryLineStartWithAPriorityHeaderStartsARecord)
{
    struct Case
    {
        const char* name;
        std::string data;
        std::vector<std::size_t> expected;
    };
    for (const Case& c : std::vector<Case>{
             {"one record", "<13>one record\n", {0}},
             {"no header at all", "911 call\nsecond line\n", {0}},
             {"three records", "<13>a\n<14>b\r\n<190>c", {0, 6, 13}},
             {"text before the first", "prefix\n<13>a", {0, 7}},
             {"carriage returns", "<13>a\r<13>b", {0, 6}},
             // Not a header: inside a line, four digits, no digits, unclosed, cut off at the end.
             {"inside a line", "<13>a <14>b", {0}},
             {"four digits", "<13>a\n<1234>b", {0}},
             {"no digits", "<13>a\n<>b", {0}},
             {"not closed", "<13>a\n<13 b", {0}},
             {"cut off", "<13>a\n<13", {0}},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(syslog_record_starts(c.data.data(), c.data.size()), c.expected);
    }
}

TEST(TcpReaderTable, WithinAnAddressTheYoungestGoesFirstAndAnEmergencySenderNever)
{
    TcpReaderTable table;
    const Clock::time_point t0{};
    const QString address = QStringLiteral("10.0.0.1");
    const std::uint64_t phone = table.add(net::INVALID_SOCKET_HANDLE, address, t0);
    const std::uint64_t chatty = table.add(net::INVALID_SOCKET_HANDLE, address, t0 + 1s);
    const std::uint64_t mute = table.add(net::INVALID_SOCKET_HANDLE, address, t0 + 2s);
    const std::uint64_t late_phone = table.add(net::INVALID_SOCKET_HANDLE, address, t0 + 3s);
    const std::uint64_t newest = table.add(net::INVALID_SOCKET_HANDLE, address, t0 + 4s);
    table.recognised(phone, t0 + 1s);
    table.recognised(late_phone, t0 + 20s);
    for (int k = 0; k < 10; ++k)
        table.delivered(chatty, 100, t0 + 5s + k * 900ms);
    table.delivered(newest, 7, t0 + 13s);
    EXPECT_EQ(table.active(), 5);

    struct Expected
    {
        std::uint64_t id;
        long long recent_bytes;
    };
    int left = table.active();
    // The second phone system's record came after the newcomers: it is no shield against them.
    for (const Expected& expected :
         {Expected{newest, 7}, Expected{late_phone, 0}, Expected{mute, 0}, Expected{chatty, 1000}}) {
        const auto victim = table.make_room(address, t0 + 14s);
        ASSERT_TRUE(victim);
        EXPECT_EQ(victim->id, expected.id);
        EXPECT_EQ(victim->recent_bytes, expected.recent_bytes);
        EXPECT_EQ(table.active(), --left) << "asked to go, though not gone yet";
    }
    EXPECT_FALSE(table.make_room(address, t0 + 30s)) << "only the phone system is left, and it stays";
    EXPECT_TRUE(table.keep_reading(phone, t0 + 1h));
}

TEST(TcpReaderTable, AReplacedReaderDrainsForAWhileAndTheOldestDrainEndsFirstUnderChurn)
{
    TcpReaderTable table;
    const Clock::time_point t0{};
    std::vector<std::uint64_t> ids;
    for (int k = 0; k <= TcpReaderTable::MAX_DRAINING + 1; ++k)
        ids.push_back(table.add(net::INVALID_SOCKET_HANDLE, QStringLiteral("10.0.0.1"), t0 - 1h + k * 1s));
    // Each round makes room for one: the youngest goes and drains.
    for (int k = 0; k < TcpReaderTable::MAX_DRAINING; ++k)
        ASSERT_EQ(table.make_room(QStringLiteral("10.0.0.1"), t0 + k * 10ms)->id, ids[ids.size() - 1 - k]);
    const std::uint64_t first_drained = ids.back();
    EXPECT_TRUE(table.keep_reading(first_drained, t0 + TcpReaderTable::DRAIN - 1ms));
    EXPECT_FALSE(table.keep_reading(first_drained, t0 + TcpReaderTable::DRAIN));
    EXPECT_TRUE(table.keep_reading(ids[1], t0 + 1h)) << "a reader that was not replaced reads on";

    // One drain too many: the oldest ends at once, the others go on.
    ASSERT_TRUE(table.make_room(QStringLiteral("10.0.0.1"), t0 + 1s));
    EXPECT_FALSE(table.keep_reading(first_drained, t0 + 1s));
    EXPECT_TRUE(table.keep_reading(ids[ids.size() - 2], t0 + 1s));
    table.remove(first_drained);
    EXPECT_FALSE(table.keep_reading(first_drained, t0 + 1s));
}

// Readers by address, when each connected, and whether it delivered an emergency record.
struct Held
{
    const char* peer;
    int since_s;
    bool recognised;
};

struct RoomCase
{
    const char* name;
    std::vector<Held> readers;
    const char* newcomer;
    std::size_t expected; // index into readers
};

// The row's name, not its bytes, in the test list and in failures.
void PrintTo(const RoomCase& row, std::ostream* out)
{
    *out << row.name;
}

class TcpReaderRoom : public ::testing::TestWithParam<RoomCase>
{
};

TEST_P(TcpReaderRoom, TheAddressHoldingTheMostGivesWayTheNewcomersOwnOnATie)
{
    const RoomCase& c = GetParam();
    TcpReaderTable table;
    const Clock::time_point t0{};
    std::vector<std::uint64_t> ids;
    for (const Held& held : c.readers) {
        ids.push_back(table.add(net::INVALID_SOCKET_HANDLE, QString::fromLatin1(held.peer),
                                t0 + std::chrono::seconds(held.since_s)));
        table.delivered(ids.back(), 100, t0 + 90s);
        if (held.recognised)
            table.recognised(ids.back(), t0 + 95s);
    }
    const auto victim = table.make_room(QString::fromLatin1(c.newcomer), t0 + 100s);
    ASSERT_TRUE(victim);
    EXPECT_EQ(victim->id, ids[c.expected]);
    EXPECT_EQ(victim->peer, QString::fromLatin1(c.readers[c.expected].peer));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TcpReaderRoom,
    ::testing::Values(
        // The phone system keeps its one reader against an address that holds more: that one's youngest goes.
        RoomCase{
            "most_elsewhere", {{"10.0.0.9", 0, false}, {"10.0.0.5", 2, false}, {"10.0.0.5", 1, false}}, "10.0.0.7", 1},
        // Every address holds one: a newcomer from one of them replaces its own address's reader.
        RoomCase{
            "own_on_a_tie", {{"10.0.0.9", 0, false}, {"10.0.0.5", 50, false}, {"10.0.0.6", 60, false}}, "10.0.0.6", 2},
        // A phone system reconnecting takes the place of its own stale connection.
        RoomCase{
            "reconnect", {{"10.0.0.9", 0, false}, {"10.0.0.5", 50, false}, {"10.0.0.5", 60, false}}, "10.0.0.9", 0},
        // An address holding fewer than another does not lose its own.
        RoomCase{"fewer_than_another",
                 {{"10.0.0.9", 0, false},
                  {"10.0.0.9", 90, false},
                  {"10.0.0.5", 50, false},
                  {"10.0.0.5", 60, false},
                  {"10.0.0.5", 70, false},
                  {"10.0.0.5", 10, false}},
                 "10.0.0.9",
                 4},
        // Every address holds one and the newcomer's none: the youngest, whoever it is.
        RoomCase{
            "all_hold_one", {{"10.0.0.5", 50, false}, {"10.0.0.9", 0, false}, {"10.0.0.6", 60, false}}, "10.0.0.7", 2},
        // Readers that delivered emergency records neither go nor count for their address.
        RoomCase{"emergency_senders_stay",
                 {{"10.0.0.5", 0, true}, {"10.0.0.5", 1, true}, {"10.0.0.6", 2, false}},
                 "10.0.0.5",
                 2},
        // All attackers at the phone system's own address (a relay, a NAT): their own youngest goes.
        RoomCase{"attack_from_the_phone_systems_address",
                 {{"10.0.0.9", 0, true}, {"10.0.0.9", 30, false}, {"10.0.0.9", 40, false}, {"10.0.0.5", 10, false}},
                 "10.0.0.9",
                 2}),
    [](const ::testing::TestParamInfo<RoomCase>& info) { return std::string(info.param.name); });

TEST(RepeatLimiter, ReportsAtOnceThenAtMostOnceASecondWithTheCount)
{
    RepeatLimiter limiter;
    const RepeatLimiter::Clock::time_point t0{};
    EXPECT_EQ(limiter.occurred(t0), 1);
    EXPECT_FALSE(limiter.occurred(t0 + 300ms));
    EXPECT_FALSE(limiter.occurred(t0 + 600ms));
    EXPECT_FALSE(limiter.due(t0 + 900ms));
    EXPECT_EQ(limiter.due(t0 + 1000ms), 2);
    EXPECT_FALSE(limiter.due(t0 + 5s)) << "nothing new";
    EXPECT_EQ(limiter.total(), 3);

    DropCounter drops;
    EXPECT_FALSE(drops.seen(0, t0));
    EXPECT_EQ(drops.seen(40, t0 + 1s), 40u);
    EXPECT_FALSE(drops.seen(90, t0 + 1500ms));
    EXPECT_FALSE(drops.due(t0 + 1900ms));
    EXPECT_EQ(drops.due(t0 + 2s), 50u) << "the rise is reported even when no datagram brings it";
    EXPECT_FALSE(drops.seen(90, t0 + 10s)) << "not while it stands still";
}

} // namespace
} // namespace olvane
