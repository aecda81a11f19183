#include "intake/listener_failures.h"
#include "intake/tcp_readers.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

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

TEST(TcpReaderTable, ReplacesTheQuietestReaderTheOldestOnTiesAndNeverARecordSender)
{
    TcpReaderTable table;
    const Clock::time_point t0{};
    const auto keep_waiting = [] { return false; };
    const std::uint64_t sender = table.add(net::INVALID_SOCKET_HANDLE, QStringLiteral("10.0.0.1"), t0);
    const std::uint64_t trickler = table.add(net::INVALID_SOCKET_HANDLE, QStringLiteral("10.0.0.2"), t0 + 1s);
    const std::uint64_t old_mute = table.add(net::INVALID_SOCKET_HANDLE, QStringLiteral("10.0.0.3"), t0 + 2s);
    const std::uint64_t new_mute = table.add(net::INVALID_SOCKET_HANDLE, QStringLiteral("10.0.0.4"), t0 + 3s);
    // The sender handed over a record long ago and is quiet now: it still keeps its place.
    table.delivered(sender, 200, t0 + 1s);
    table.handed_over(sender, 200);
    for (int k = 0; k < 10; ++k)
        table.delivered(trickler, 1, t0 + 5s + k * 900ms);
    // A short payload (a trickler pausing) does not count as a record.
    table.handed_over(trickler, TcpReaderTable::RECORD_BYTES - 1);
    EXPECT_EQ(table.active(), 4);

    auto victim = table.make_room(t0 + 14s, keep_waiting);
    ASSERT_TRUE(victim);
    EXPECT_EQ(victim->peer, QStringLiteral("10.0.0.3")) << "the older of the two that sent nothing";
    EXPECT_EQ(victim->recent_bytes, 0);
    EXPECT_EQ(table.active(), 3);
    table.remove(old_mute);
    victim = table.make_room(t0 + 14s, keep_waiting);
    ASSERT_TRUE(victim);
    EXPECT_EQ(victim->peer, QStringLiteral("10.0.0.4"));
    table.remove(new_mute);

    victim = table.make_room(t0 + 14s, keep_waiting);
    ASSERT_TRUE(victim);
    EXPECT_EQ(victim->peer, QStringLiteral("10.0.0.2"));
    EXPECT_EQ(victim->recent_bytes, 10);
    table.remove(trickler);

    EXPECT_FALSE(table.make_room(t0 + 14s, keep_waiting)) << "only a record sender is left";
    EXPECT_EQ(table.active(), 1);
}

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
    auto victim = table.make_room(t0 + 12s, keep_waiting);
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
