/*
 * Checks how the process takes, keeps and gives up its sleep lock, with a fake login manager at
 * the other end. Two tests call inhibit_sleep directly and read the outcome from its return value,
 * its error text and the state queries. The other two start a keeper, whose results arrive through
 * a callback that Reports collects. What the manager itself saw is read back with next_report, so
 * both ends of the exchange are compared. The lock belongs to the process and not to a test
 * object, so allow_sleep has to run after each test.
 */
#include "platform/sleep_inhibitor.h"

#include "tests/support/fake_login_manager.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace olvane {
namespace {

class SleepInhibitorTest : public ::testing::Test
{
protected:
    // Runs even when an ASSERT ended the test early, and before login is destroyed, so a lock
    // still held is not carried into the next test.
    void TearDown() override { platform::allow_sleep(); }

    testing::FakeLoginManager login;
};

TEST_F(SleepInhibitorTest, TakesASleepLockFromTheLoginManagerAndLetsItGo)
{
    QString why_not;
    if (!login.start(true, why_not))
        GTEST_SKIP() << why_not.toStdString();
    std::string error;
    ASSERT_TRUE(platform::inhibit_sleep(error)) << error;
    EXPECT_TRUE(platform::sleep_inhibited());
    EXPECT_EQ(platform::sleep_lock_problem(), std::string());
    // The fields after the first are the arguments of the login manager's Inhibit call: what, who,
    // why and mode. The block mode holds sleep off until the lock is released, where delay would
    // only postpone it.
    EXPECT_EQ(login.next_report(5'000), QByteArray("inhibit|sleep|Olvane|Listening for 911 calls|block"));
    // Asked again while held: no second lock.
    EXPECT_TRUE(platform::inhibit_sleep(error));

    platform::allow_sleep();
    EXPECT_FALSE(platform::sleep_inhibited());
    // Had the repeated request reached the manager, another inhibit report would stand here ahead
    // of the release.
    EXPECT_EQ(login.next_report(5'000), QByteArray("released"));
    EXPECT_EQ(login.next_report(300), std::nullopt); // the second request took nothing
}

TEST_F(SleepInhibitorTest, WithoutALoginManagerTheLockIsNotHeldAndTheReasonIsGiven)
{
    QString why_not;
    // With false the bus runs but no login manager is on it, so the error must name the login
    // manager.
    if (!login.start(false, why_not))
        GTEST_SKIP() << why_not.toStdString();
    std::string error;
    EXPECT_FALSE(platform::inhibit_sleep(error));
    EXPECT_FALSE(platform::sleep_inhibited());
    EXPECT_NE(error.find("login manager"), std::string::npos) << error;
    EXPECT_EQ(platform::sleep_lock_problem(), error);

    // Nothing listens at this path, so now the bus itself cannot be reached and the reason must
    // change with it.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + login.folder().toUtf8() + "/no-bus");
    error.clear();
    EXPECT_FALSE(platform::inhibit_sleep(error));
    EXPECT_NE(error.find("system bus"), std::string::npos) << error;
    platform::allow_sleep(); // not held: nothing to do
}

// What a keeper reported, from its own thread.
class Reports
{
public:
    platform::SleepLockReport sink()
    {
        return [this](bool held, const std::string& reason) {
            const std::lock_guard<std::mutex> guard(mutex_);
            seen_.push_back(held ? std::string("held") : "not held: " + reason);
        };
    }
    // Hands out a copy made under the mutex, so a test can index it while the keeper goes on
    // adding reports.
    std::vector<std::string> seen()
    {
        const std::lock_guard<std::mutex> guard(mutex_);
        return seen_;
    }
    bool wait_for(size_t count)
    {
        return testing::wait_until([&] { return seen().size() >= count; }, std::chrono::seconds(15));
    }

private:
    std::mutex mutex_;
    std::vector<std::string> seen_;
};

TEST_F(SleepInhibitorTest, AKeeperTakesTheLockBackAfterTheLoginManagerRestarts)
{
    QString why_not;
    if (!login.start(true, why_not))
        GTEST_SKIP() << why_not.toStdString();
    Reports reports;
    platform::keep_sleep_locked(reports.sink(), 200);
    ASSERT_TRUE(reports.wait_for(1));
    EXPECT_EQ(reports.seen(), std::vector<std::string>{"held"});
    EXPECT_TRUE(platform::sleep_inhibited());

    login.stop_manager();
    ASSERT_TRUE(reports.wait_for(2));
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // reason may vary.
    EXPECT_EQ(reports.seen()[1].rfind("not held: the login manager let go of the lock", 0), 0u) << reports.seen()[1];
    ASSERT_TRUE(login.start_manager(why_not)) << why_not.toStdString();
    // Failed retries may add reports of their own while the manager is away, so this waits for the
    // latest to be "held" and not for a fixed count.
    ASSERT_TRUE(testing::wait_until([&] { return !reports.seen().empty() && reports.seen().back() == "held"; },
                                    std::chrono::seconds(15)));
    EXPECT_TRUE(platform::sleep_inhibited());
    // Retries that fail the same way are told once.
    const std::vector<std::string> told = reports.seen();
    // Compares neighbouring failures only. With held, failure A, failure B, held, it checks B
    // against A and stops before the last entry; with a single failure there is nothing to
    // compare.
    for (size_t i = 2; i + 1 < told.size(); ++i)
        EXPECT_NE(told[i], told[i - 1]) << i;

    platform::allow_sleep();
    EXPECT_FALSE(platform::sleep_inhibited());
    // Earlier reports are still queued ahead of the release, so they are read off one by one until
    // it turns up.
    EXPECT_TRUE(
        testing::wait_until([&] { return login.next_report(100) == QByteArray("released"); }, std::chrono::seconds(5)));
}

TEST_F(SleepInhibitorTest, AHungLoginManagerHoldsOnlyTheKeeperAndIsReportedAsNotHeld)
{
    QString why_not;
    // The bus first comes up empty, then a manager is started that takes the call and does not
    // answer it.
    if (!login.start(false, why_not) || !login.start_manager(why_not, true))
        GTEST_SKIP() << why_not.toStdString();
    Reports reports;
    platform::keep_sleep_locked(reports.sink(), 60'000);
    // The caller went on at once: the stand-in has the call, nobody has an answer yet.
    EXPECT_TRUE(reports.seen().empty());
    // No answer will come, so this report can only follow from the keeper giving up on the call,
    // and it has to do so within the 15 seconds of wait_for.
    ASSERT_TRUE(reports.wait_for(1));
    EXPECT_EQ(reports.seen()[0].rfind("not held: ", 0), 0u) << reports.seen()[0];
    EXPECT_FALSE(platform::sleep_inhibited());
    EXPECT_EQ(login.next_report(5'000), QByteArray("inhibit|sleep|Olvane|Listening for 911 calls|block"));
}

} // namespace
} // namespace olvane
