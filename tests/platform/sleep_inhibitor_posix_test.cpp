#include "platform/sleep_inhibitor.h"

#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

#include <QFile>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace olvane {
namespace {

// A private bus in place of the system bus, for this test only; the real one stays untouched.
class SleepInhibitorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        saved_bus = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (daemon.isEmpty())
            GTEST_SKIP() << "dbus-daemon is missing (package dbus-daemon)";
        const QString config = folder.path() + QStringLiteral("/bus.conf");
        QFile file(config);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(("<busconfig><listen>unix:path=" + folder.path().toUtf8() +
                    "/bus</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
                    "<allow own=\"*\"/><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                    "</policy></busconfig>\n"));
        file.close();
        bus = std::make_unique<testing::ChildProcess>(daemon, QStringList{QStringLiteral("--config-file=") + config,
                                                                          QStringLiteral("--nofork"),
                                                                          QStringLiteral("--print-address=1")});
        ASSERT_TRUE(bus->started());
        const std::optional<QByteArray> address = bus->read_line(10'000);
        ASSERT_TRUE(address.has_value());
        bus_address = *address;
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", bus_address);
    }

    void TearDown() override
    {
        platform::allow_sleep();
        if (saved_bus.isNull())
            qunsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        else
            qputenv("DBUS_SYSTEM_BUS_ADDRESS", saved_bus);
    }

    // Starts the stand-in login manager; false (and the test skipped) where python's D-Bus is missing.
    bool start_login_manager()
    {
        // The system's python, which has Debian's D-Bus bindings; a python of the user's own may not.
        const QString python = QFile::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3")
                                                                                 : QStringLiteral("python3");
        login = std::make_unique<testing::ChildProcess>(
            python,
            QStringList{QStringLiteral(OLVANE_TEST_SUPPORT_DIR "/fake_login1.py"), QString::fromUtf8(bus_address)});
        const std::optional<QByteArray> ready = login->read_line(10'000);
        return ready && *ready == "ready";
    }

    testing::TempFolder folder;
    QByteArray saved_bus;
    QByteArray bus_address;
    std::unique_ptr<testing::ChildProcess> bus;
    std::unique_ptr<testing::ChildProcess> login;
};

TEST_F(SleepInhibitorTest, TakesASleepLockFromTheLoginManagerAndLetsItGo)
{
    if (!start_login_manager())
        GTEST_SKIP() << "python3-dbus or python3-gi is missing";
    std::string error;
    ASSERT_TRUE(platform::inhibit_sleep(error)) << error;
    EXPECT_TRUE(platform::sleep_inhibited());
    EXPECT_EQ(platform::sleep_lock_problem(), std::string());
    EXPECT_EQ(login->read_line(5'000), QByteArray("inhibit|sleep|Olvane|Listening for 911 calls|block"));
    // Asked again while held: no second lock.
    EXPECT_TRUE(platform::inhibit_sleep(error));

    platform::allow_sleep();
    EXPECT_FALSE(platform::sleep_inhibited());
    EXPECT_EQ(login->read_line(5'000), QByteArray("released"));
    EXPECT_EQ(login->read_line(300), std::nullopt); // nothing more: the second request took nothing
}

TEST_F(SleepInhibitorTest, WithoutALoginManagerTheLockIsNotHeldAndTheReasonIsGiven)
{
    std::string error;
    EXPECT_FALSE(platform::inhibit_sleep(error));
    EXPECT_FALSE(platform::sleep_inhibited());
    EXPECT_NE(error.find("login manager"), std::string::npos) << error;
    EXPECT_EQ(platform::sleep_lock_problem(), error);

    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + folder.path().toUtf8() + "/no-bus");
    error.clear();
    EXPECT_FALSE(platform::inhibit_sleep(error));
    EXPECT_NE(error.find("system bus"), std::string::npos) << error;
    platform::allow_sleep(); // not held: nothing to do
}

} // namespace
} // namespace olvane
