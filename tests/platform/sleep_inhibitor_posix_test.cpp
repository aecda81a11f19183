#include "platform/sleep_inhibitor.h"

#include "tests/support/fake_login_manager.h"

#include <gtest/gtest.h>

#include <string>

namespace olvane {
namespace {

class SleepInhibitorTest : public ::testing::Test
{
protected:
    // Runs before `login` is destroyed, so a lock left held by a failed assertion is let go while
    // its bus still exists.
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
    EXPECT_EQ(login.next_report(5'000), QByteArray("inhibit|sleep|Olvane|Listening for 911 calls|block"));
    // Asked again while held: no second lock.
    EXPECT_TRUE(platform::inhibit_sleep(error));

    platform::allow_sleep();
    EXPECT_FALSE(platform::sleep_inhibited());
    EXPECT_EQ(login.next_report(5'000), QByteArray("released"));
    EXPECT_EQ(login.next_report(300), std::nullopt); // the second request took nothing
}

TEST_F(SleepInhibitorTest, WithoutALoginManagerTheLockIsNotHeldAndTheReasonIsGiven)
{
    QString why_not;
    if (!login.start(false, why_not))
        GTEST_SKIP() << why_not.toStdString();
    std::string error;
    EXPECT_FALSE(platform::inhibit_sleep(error));
    EXPECT_FALSE(platform::sleep_inhibited());
    EXPECT_NE(error.find("login manager"), std::string::npos) << error;
    EXPECT_EQ(platform::sleep_lock_problem(), error);

    // Nothing listens at this path, so the error must now name the bus itself; `login` puts the
    // variable back when it goes.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + login.folder().toUtf8() + "/no-bus");
    error.clear();
    EXPECT_FALSE(platform::inhibit_sleep(error));
    EXPECT_NE(error.find("system bus"), std::string::npos) << error;
    platform::allow_sleep(); // not held: nothing to do
}

} // namespace
} // namespace olvane
