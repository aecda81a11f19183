/*
 * Checks that a data folder has one running copy: a second start makes the first show its window
 * and then ends. The first test calls SessionInstance::claim() directly, with the second claim on
 * another thread while this thread's event loop lets the first answer. The second test starts the
 * real program twice and judges by exit code and log. Both use a private runtime directory, so a
 * copy already running in the user's session cannot interfere.
 */
#include "app/session_instance.h"

#include "tests/support/program_process.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <QWidget>

#include <atomic>
#include <thread>

namespace olvane {
namespace {

#ifndef _WIN32

class SessionInstanceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // An unset variable gives a null array and an empty one does not, which lets TearDown()
        // restore either state exactly.
        saved_runtime_ = qgetenv("XDG_RUNTIME_DIR");
        // A runtime directory is expected to be open to its owner alone.
        QFile::setPermissions(runtime_.path(),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", runtime_.path().toUtf8());
    }
    void TearDown() override
    {
        if (saved_runtime_.isNull())
            qunsetenv("XDG_RUNTIME_DIR");
        else
            qputenv("XDG_RUNTIME_DIR", saved_runtime_);
    }

    // A second start, on a thread of its own, while this one's event loop answers it.
    SessionInstance::Outcome second_start(const QString& data_folder)
    {
        std::atomic<bool> done = false;
        SessionInstance::Outcome outcome = SessionInstance::Outcome::run;
        std::unique_ptr<SessionInstance> second;
        std::thread starting([&] {
            // claim() blocks while it waits for the running copy. On the main thread it would wait
            // for an answer that this same thread has to give.
            second = SessionInstance::claim(data_folder, outcome, 5'000);
            done = true;
        });
        QElapsedTimer waited;
        waited.start();
        while (!done && waited.elapsed() < 20'000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // The join comes even when the 20 seconds have run out, and outcome is read only after it,
        // so it needs no lock. The second instance is released on return, so a claim that got
        // "run" does not hold the folder for the next step.
        starting.join();
        return outcome;
    }

    testing::TempFolder runtime_;
    testing::TempFolder data_;
    QByteArray saved_runtime_;
};

TEST_F(SessionInstanceTest, ASecondStartOnTheSameFolderShowsTheRunningWindowAndEnds)
{
    // Starts as the opposite of what is expected, so a claim that leaves it unset fails.
    SessionInstance::Outcome outcome = SessionInstance::Outcome::shown_other;
    std::unique_ptr<SessionInstance> first = SessionInstance::claim(data_.path(), outcome);
    ASSERT_TRUE(first);
    EXPECT_EQ(outcome, SessionInstance::Outcome::run);
    QWidget window;
    // The instance is given the window's address, so it is reset below while the window still
    // exists.
    first->set_window(&window);
    ASSERT_FALSE(window.isVisible());

    EXPECT_EQ(second_start(data_.path()), SessionInstance::Outcome::shown_other);
    EXPECT_TRUE(window.isVisible());
    // Only this user may ask.
    EXPECT_EQ(QFileInfo(first->socket_path()).permissions() &
                  (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther | QFileDevice::WriteOther),
              QFileDevice::Permissions());

    // Another data folder is another copy.
    testing::TempFolder other;
    EXPECT_EQ(second_start(other.path()), SessionInstance::Outcome::run);

    // Once the first copy is gone, the next start runs.
    first.reset();
    EXPECT_EQ(second_start(data_.path()), SessionInstance::Outcome::run);
}

TEST_F(SessionInstanceTest, TheRealProgramStartedTwiceEndsTheSecondCopyWithoutARecord)
{
    if (!QFileInfo(testing::program_path()).isExecutable())
        GTEST_SKIP() << "build the olvane target first";
    testing::TempFolder local;
    // Both processes get this same environment, and so the same data folder and runtime directory;
    // otherwise they would not count as copies of each other.
    QProcessEnvironment environment = testing::program_environment(local.path());
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_.path());
    const QString log_file = local.file(QStringLiteral("Morrowell/Olvane/Olvane_Application.log"));
    QProcess first;
    first.setProcessEnvironment(environment);
    first.start(testing::program_path(), {});
    ASSERT_TRUE(first.waitForStarted(5'000));
    QElapsedTimer waited;
    waited.start();
    // The second start waits for the first copy's start record, so that it is clear which of the
    // two is the running one.
    while (!testing::read_file(log_file).contains(" started; data folder=") && waited.elapsed() < 30'000)
        QThread::msleep(50);
    const QByteArray log_before = testing::read_file(log_file);
    ASSERT_TRUE(log_before.contains(" started; data folder="));

    QProcess second;
    second.setProcessEnvironment(environment);
    second.start(testing::program_path(), {});
    // The second copy has to end by itself; nothing here stops it.
    ASSERT_TRUE(second.waitForFinished(30'000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(first.state(), QProcess::Running) << "the running copy is left undisturbed";
    // The log may have gained the first copy's own records meanwhile, never a second start's.
    EXPECT_EQ(testing::read_file(log_file).count(" started; data folder="), 1);

    // The first copy is asked to end and waited for, so that it is gone before its folders are
    // removed.
    first.terminate();
    EXPECT_TRUE(first.waitForFinished(30'000));
}

#endif

} // namespace
} // namespace olvane
