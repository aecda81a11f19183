// The password in the desktop's Secret Service, against a real gnome-keyring on a private bus given by address.

#include "platform/password_protection.h"
#include "tests/support/keyring_session.h"
#include "tests/support/other_user.h"
#include "tests/support/temp_folder.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace olvane {
namespace {

using Status = platform::SecretRead::Status;

// The name expected in the item's label. An account missing from the password database falls back
// to the numeric id, such as "1000". The name is copied at once, because getpwuid returns storage
// that a later call may overwrite.
std::string user_name()
{
    const passwd* entry = getpwuid(getuid());
    return entry != nullptr ? entry->pw_name : std::to_string(getuid());
}

// Gives each test its own keyring session, since gtest builds a new fixture object per test.
// Nothing saved in one test is there in the next, and the user's own keyring is not involved.
class SecretServiceClient : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Skipping in SetUp also keeps the test body from running. A machine that cannot start the
        // session is skipped, but once it runs, an unavailable store is a failure.
        if (!keyring.ok())
            GTEST_SKIP() << keyring.why().toStdString();
        ASSERT_TRUE(platform::secret_store_available());
    }

    testing::KeyringSession keyring;
};

TEST_F(SecretServiceClient, StoresReadsReplacesAndRemovesThePassword)
{
    // Read says why there is no password, while load folds every such case into an empty optional.
    EXPECT_EQ(platform::secret_store_read().status, Status::no_item);
    EXPECT_FALSE(platform::secret_store_load().has_value());

    // Multi-byte UTF-8 and a space at the end, so any trimming or conversion on the way through
    // the bus would show.
    const std::string password = "p\xc3\xa4ss w\xc3\xb6rd \xf0\x9f\x94\x91 ";
    std::string error;
    ASSERT_TRUE(platform::secret_store_save(password, error)) << error;
    platform::SecretRead read = platform::secret_store_read();
    EXPECT_EQ(read.status, Status::found);
    EXPECT_EQ(read.secret, password);
    // The optional equals the string only if it holds a value, so this checks both.
    EXPECT_EQ(platform::secret_store_load(), password);

    ASSERT_TRUE(platform::secret_store_save("second", error)) << error;
    EXPECT_EQ(platform::secret_store_read().secret, "second");
    // Saving an empty password is how the item is removed; there is no separate call for it here.
    ASSERT_TRUE(platform::secret_store_save("", error)) << error;
    EXPECT_EQ(platform::secret_store_read().status, Status::no_item);
    // Removing what is not there is no failure.
    EXPECT_TRUE(platform::secret_store_save("", error)) << error;
}

TEST_F(SecretServiceClient, AnItemSavedThroughLibsecretIsFoundAndReplaced)
{
    // Written by the library and not by the code under test, so finding it shows that both look
    // items up the same way.
    ASSERT_TRUE(keyring.store_through_libsecret("saved by an earlier version"));
    EXPECT_EQ(platform::secret_store_read().secret, "saved by an earlier version");

    std::string error;
    ASSERT_TRUE(platform::secret_store_save("saved by this one", error)) << error;
    // Still one item, which libsecret finds by its schema, labelled for the user.
    const auto items = keyring.items_through_libsecret();
    // A save that did not recognise the item would add a second one beside it, and the size would
    // be 2.
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items[0].first, QStringLiteral("Olvane SMTP password for %1").arg(QString::fromStdString(user_name())));
    EXPECT_EQ(items[0].second, "saved by this one");
    ASSERT_TRUE(platform::secret_store_save("", error)) << error;
    // Asked through libsecret again, so the item must be gone from the store itself and not just
    // from our own view.
    EXPECT_TRUE(keyring.items_through_libsecret().isEmpty());
}

TEST_F(SecretServiceClient, ALockedStoreIsReportedItsPromptEndsAndItsUnlockIsSeen)
{
    std::string error;
    ASSERT_TRUE(platform::secret_store_save("kept", error)) << error;
    {
        // A quiet store wakes nobody.
        platform::SecretStoreWatch watch;
        EXPECT_FALSE(watch.wait(200));
    }
    // Set up before the lock, so the change cannot fall into a gap between locking and listening.
    platform::SecretStoreWatch watch;
    ASSERT_TRUE(keyring.lock());
    EXPECT_TRUE(watch.wait(10'000));

    // Must differ from no_item: the password still exists, and a caller that took it for missing
    // could ask for a new one.
    EXPECT_EQ(platform::secret_store_read().status, Status::locked);
    // The unlock prompt of these daemons has no display to show on, so it is dismissed; its Completed signal
    // ends the wait long before the bound.
    const auto asked = std::chrono::steady_clock::now();
    // Each of these three calls must fail while the store is locked, and the save must give the
    // lock as its reason.
    EXPECT_FALSE(platform::secret_store_unlock());
    EXPECT_FALSE(platform::secret_store_load().has_value());
    EXPECT_FALSE(platform::secret_store_save("while locked", error));
    EXPECT_NE(error.find("locked"), std::string::npos) << error;
    // One bound for the unlock, the load and the save together.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(60));
    EXPECT_EQ(platform::secret_store_read().status, Status::locked);

    // A fresh watch, again created before the change, so the locking seen earlier cannot be what
    // ends this wait.
    platform::SecretStoreWatch unlocking;
    ASSERT_TRUE(keyring.unlock());
    EXPECT_TRUE(unlocking.wait(10'000));
    const platform::SecretRead read = platform::secret_store_read();
    EXPECT_EQ(read.status, Status::found);
    // The value from before the lock, which shows that the refused save changed nothing.
    EXPECT_EQ(read.secret, "kept");
    // Unlocking a store that is already open counts as success.
    EXPECT_TRUE(platform::secret_store_unlock());
    ASSERT_TRUE(platform::secret_store_save("", error)) << error;
}

TEST(SecretServiceUnreachable, NoBusOrNoStoreIsSaidWithItsReason)
{
    testing::TempFolder folder;
    // The environment belongs to the whole process, so the address is kept here and put back at
    // the end for the tests that follow.
    const QByteArray old = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    // A socket path where nothing exists, so connecting fails at once and no running bus can
    // answer.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + folder.file(QStringLiteral("none")).toUtf8());
    platform::SecretRead read = platform::secret_store_read();
    // Kept apart from no_item, as nothing is known about whether a password is stored.
    EXPECT_EQ(read.status, Status::unreachable);
    EXPECT_NE(read.reason.find("the session bus cannot be reached"), std::string::npos) << read.reason;
    std::string error;
    EXPECT_FALSE(platform::secret_store_save("x", error));
    EXPECT_NE(error.find("cannot be reached"), std::string::npos) << error;
    {
        // Without a bus the watch still waits, so its caller's loop does not spin.
        platform::SecretStoreWatch watch;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(watch.wait(100));
        // Measured on the steady clock, which a change of the system time does not move.
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
    }
    qputenv("DBUS_SESSION_BUS_ADDRESS", old);
}

// The package gives the program cap_net_bind_service, which puts it in secure-execution mode; the session's
// bus given by address only (dbus-run-session, no per-user bus socket) must still be found. The whole session
// runs as nobody, so that the capability is a gain of privilege as it is for a desk user.
TEST(SecretServiceCapability, ThePasswordRoundTripsWithTheCapabilityOnABusGivenByAddress)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root, to set the file capability and to run the session as nobody";
    // These folders are named because they are often not in PATH.
    const QString setcap = QStandardPaths::findExecutable(QStringLiteral("setcap"),
                                                          {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    const QString run_session = QStandardPaths::findExecutable(QStringLiteral("dbus-run-session"));
    if (setcap.isEmpty() || run_session.isEmpty() ||
        QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon")).isEmpty())
        GTEST_SKIP()
            << "setcap, dbus-run-session or gnome-keyring-daemon is missing (libcap2-bin, dbus, gnome-keyring)";
    testing::TempFolder folder;
    // Lets nobody pass through the folder to the helper and the script inside it.
    ASSERT_EQ(::chmod(folder.path().toUtf8().constData(), 0755), 0);
    QString why;
    // The capability goes on a copy in the temporary folder, so the built helper stays as it was.
    const std::optional<QString> helper =
        testing::copy_for_nobody(QStringLiteral(OLVANE_SECRET_STORE_HELPER), folder.file(QStringLiteral("bin")), &why);
    if (!helper)
        GTEST_SKIP() << why.toStdString();
    // Done after the copying, as a file capability is an attribute of the file itself that an
    // ordinary copy does not carry along. "ep" makes it permitted and effective as soon as the
    // helper is executed.
    ASSERT_EQ(QProcess::execute(setcap, {QStringLiteral("cap_net_bind_service+ep"), *helper}), 0);
    const QString home = folder.file(QStringLiteral("home"));
    const QString runtime = folder.file(QStringLiteral("runtime"));
    for (const QString& dir : {home, runtime}) {
        // Closed to others and handed to nobody, because the keyring keeps its data under one and
        // its runtime files under the other.
        ASSERT_EQ(::mkdir(dir.toUtf8().constData(), 0700), 0);
        ASSERT_EQ(::chown(dir.toUtf8().constData(), testing::NOBODY, testing::NOBODY), 0);
    }
    const QString script = folder.file(QStringLiteral("session.sh"));
    // Prints the lines checked by index below: the bus address, two lines from "mode", "saved",
    // "found" with the secret, "saved" and "no_item". The secret reaches the helper on standard
    // input, and saving from /dev/null is the empty password that removes the item. "set -eu"
    // stops at the first failing command or unset variable.
    testing::write_file(script, R"(set -eu
printf olvane-test-keyring | gnome-keyring-daemon --unlock --components=secrets >/dev/null
gnome-keyring-daemon --start --components=secrets >/dev/null
echo "bus=$DBUS_SESSION_BUS_ADDRESS"
"$HELPER" mode
printf '%s' "$SECRET" | "$HELPER" save
"$HELPER" read
"$HELPER" save </dev/null
"$HELPER" read
# The keyring goes with its folders, not after them.
keyring=$(dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets | awk '{print $2}')
kill "$keyring"
for _ in $(seq 100); do kill -0 "$keyring" 2>/dev/null || break; sleep 0.05; done
)");
    // Root owns the script and nobody runs it, so others need to read it. No execute bit is
    // needed, as it is passed to sh as an argument.
    ASSERT_TRUE(
        QFile::setPermissions(script, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther));

    // Built from nothing, so that no bus address or display of the calling session leaks in and
    // the only bus is the one dbus-run-session starts.
    QProcessEnvironment bare;
    bare.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH"));
    bare.insert(QStringLiteral("HOME"), home);
    bare.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    bare.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    // A UTF-8 locale, as the secret has characters outside ASCII.
    bare.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    bare.insert(QStringLiteral("HELPER"), *helper);
    bare.insert(QStringLiteral("SECRET"), QStringLiteral("p\u00e4ss w\u00f6rd"));
    QProcess session;
    session.setProcessEnvironment(bare);
    session.setWorkingDirectory(home);
    // Runs in the child between fork and exec, so the session gives up root while the test process
    // keeps it.
    session.setChildProcessModifier(testing::become_nobody_or_exit);
    session.start(run_session, {QStringLiteral("--"), QStringLiteral("sh"), script});
    ASSERT_TRUE(session.waitForFinished(60'000));
    const QString output = QString::fromUtf8(session.readAllStandardOutput());
    const QString errors = QString::fromUtf8(session.readAllStandardError());
    ASSERT_EQ(session.exitCode(), 0) << output.toStdString() << errors.toStdString();

    const QStringList lines = output.split(QLatin1Char('\n'));
    // Guards the indexes up to 7 used below.
    ASSERT_GE(lines.size(), 8) << output.toStdString();
    // A bus of its own, given by address only, and the helper in secure-execution mode.
    ASSERT_TRUE(lines[0].startsWith(QStringLiteral("bus=unix:path="))) << output.toStdString();
    // Rules out that the helper found a bus through the per-user socket instead of the address.
    EXPECT_FALSE(QFile::exists(runtime + QStringLiteral("/bus")));
    EXPECT_EQ(lines[1], QStringLiteral("secure=1")) << output.toStdString();
    // Cuts off the 4 characters of "bus=": from "bus=unix:path=/x" the helper must report
    // "address=unix:path=/x", the same bus the script sees.
    EXPECT_EQ(lines[2], QStringLiteral("address=") + lines[0].mid(4)) << output.toStdString();
    EXPECT_EQ(lines[3], QStringLiteral("saved")) << output.toStdString();
    EXPECT_EQ(lines[4], QStringLiteral("found")) << output.toStdString();
    EXPECT_EQ(lines[5], QStringLiteral("p\u00e4ss w\u00f6rd")) << output.toStdString();
    EXPECT_EQ(lines[6], QStringLiteral("saved")) << output.toStdString();
    // The read after the empty save, so removal works under the capability too.
    EXPECT_EQ(lines[7], QStringLiteral("no_item")) << output.toStdString();
}

} // namespace
} // namespace olvane
