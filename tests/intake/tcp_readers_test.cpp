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

TEST(TcpReaderTable, WithinAnAddressTheQuietestNonSenderGoesFirstThenTheSenderSilentLongest)
{
    TcpReaderTable table;
    const Clock::time_point t0{};
    const auto keep_waiting = [] { return false; };
    const QString address = QStringLiteral("10.0.0.1");
    const std::uint64_t sender = table.add(net::INVALID_SOCKET_HANDLE, address, t0);
    const std::uint64_t trickler = table.add(net::INVALID_SOCKET_HANDLE, address, t0 + 1s);
    const std::uint64_t old_mute = table.add(net::INVALID_SOCKET_HANDLE, address, t0 + 2s);
    const std::uint64_t new_mute = table.add(net::INVALID_SOCKET_HANDLE, address, t0 + 3s);
    const std::uint64_t chatty = table.add(net::INVALID_SOCKET_HANDLE, address, t0 + 4s);
    // Both senders handed over a record; the first has been quiet longer.
    table.delivered(sender, 200, t0 + 1s);
    table.handed_over(sender, 200);
    table.delivered(chatty, 200, t0 + 13s);
    table.handed_over(chatty, 200);
    for (int k = 0; k < 10; ++k)
        table.delivered(trickler, 1, t0 + 5s + k * 900ms);
    // A short payload (a trickler pausing) does not count as a record.
    table.handed_over(trickler, TcpReaderTable::RECORD_BYTES - 1);
    EXPECT_EQ(table.active(), 5);

    struct Expected
    {
        std::uint64_t id;
        long long recent_bytes;
    };
    int left = table.active();
    for (const Expected& expected : {Expected{old_mute, 0}, Expected{new_mute, 0}, Expected{trickler, 10},
                                     Expected{sender, 0}, Expected{chatty, 200}}) {
        const auto victim = table.make_room(address, t0 + 14s, keep_waiting);
        ASSERT_TRUE(victim);
        EXPECT_EQ(victim->id, expected.id);
        EXPECT_EQ(victim->recent_bytes, expected.recent_bytes);
        EXPECT_EQ(table.active(), --left) << "asked to go, though not gone yet";
        table.remove(expected.id);
    }
    EXPECT_FALSE(table.make_room(address, t0 + 14s, keep_waiting)) << "no reader left";
}

// Readers by address, when each was last heard from, and whether it sent a record.
struct Held
{
    const char* peer;
    int heard_at_s;
    bool sends_records;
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
        ids.push_back(table.add(net::INVALID_SOCKET_HANDLE, QString::fromLatin1(held.peer), t0));
        table.delivered(ids.back(), 100, t0 + std::chrono::seconds(held.heard_at_s));
        if (held.sends_records)
            table.handed_over(ids.back(), 100);
    }
    const auto victim = table.make_room(QString::fromLatin1(c.newcomer), t0 + 100s, [] { return false; });
    ASSERT_TRUE(victim);
    EXPECT_EQ(victim->id, ids[c.expected]);
    EXPECT_EQ(victim->peer, QString::fromLatin1(c.readers[c.expected].peer));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TcpReaderRoom,
    ::testing::Values(
        // The phone system, quiet longest, keeps its one reader against an address that holds more.
        RoomCase{
            "most_elsewhere", {{"10.0.0.9", 0, true}, {"10.0.0.5", 50, true}, {"10.0.0.5", 60, true}}, "10.0.0.7", 1},
        // Every address holds one: a newcomer from one of them replaces its own address's reader.
        RoomCase{
            "own_on_a_tie", {{"10.0.0.9", 0, true}, {"10.0.0.5", 50, true}, {"10.0.0.6", 60, true}}, "10.0.0.6", 2},
        // A phone system reconnecting takes the place of its own stale connection.
        RoomCase{"reconnect", {{"10.0.0.9", 0, true}, {"10.0.0.5", 50, true}, {"10.0.0.5", 60, true}}, "10.0.0.9", 0},
        // An address holding fewer than another does not lose its own.
        RoomCase{"fewer_than_another",
                 {{"10.0.0.9", 0, true},
                  {"10.0.0.9", 1, true},
                  {"10.0.0.5", 50, true},
                  {"10.0.0.5", 60, true},
                  {"10.0.0.5", 70, true},
                  {"10.0.0.5", 80, true}},
                 "10.0.0.9",
                 2},
        // Every address holds one and the newcomer's none: the one silent longest, whoever it is.
        RoomCase{
            "all_hold_one", {{"10.0.0.5", 50, true}, {"10.0.0.9", 0, true}, {"10.0.0.6", 60, true}}, "10.0.0.7", 1},
        // Among the addresses holding the most, one that never sent a record goes before the senders.
        RoomCase{"non_sender_first",
                 {{"10.0.0.5", 0, true}, {"10.0.0.6", 90, false}, {"10.0.0.9", 1, true}},
                 "10.0.0.7",
                 1}),
    [](const ::testing::TestParamInfo<RoomCase>& info) { return std::string(info.param.name); });

TEST(TcpReaderTable, CountsOnlyTheBytesOfTheLastTenSeconds)
{
    TcpReaderTable table;
    const Clock::time_point t0{};
    const auto keep_waiting = [] { return false; };
    const std::uint64_t early = table.add(net::INVALID_SOCKET_HANDLE, QStringLiteral("early"), t0);
    const std::uint64_t late = table.add(net::INVALID_SOCKET_HANDLE, QStringLiteral("late"), t0);
    table.delivered(early, 5000, t0);
    table.delivered(late, 10, t0 + 12s);
    // At 12 s the early burst is out of the window: the early reader delivered less lately.
    auto victim = table.make_room(QStringLiteral("new"), t0 + 12s, keep_waiting);
    ASSERT_TRUE(victim);
    EXPECT_EQ(victim->peer, QStringLiteral("early"));
    table.remove(early);
    table.remove(late);
}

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
