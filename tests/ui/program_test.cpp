#include "tests/support/program_process.h"
#include "tests/support/temp_folder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

namespace olvane {
namespace {

// The program itself, as built beside the tests. It stops before anything else when its data folder or
// log cannot be made, so these runs never open a window or a socket.
using testing::program_path;

struct StartFailure
{
    int exit_code = -1;
    QString error_output;
};

// Waits for the program to end by itself. After 30 seconds it is killed and the default result
// returned, whose code of -1 fails the tests' check for 1.
StartFailure run_with_local_app_data(const QString& local_app_data)
{
    QProcess program;
    program.setProcessEnvironment(testing::program_environment(local_app_data));
    program.start(program_path(), {});
    if (!program.waitForFinished(30000)) {
        program.kill();
        program.waitForFinished();
        return {};
    }
    return {program.exitCode(), QString::fromLocal8Bit(program.readAllStandardError())};
}

class ProgramStart : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!QFileInfo(program_path()).isExecutable())
            GTEST_SKIP() << "build the olvane target first";
    }
    testing::TempFolder folder;
};

// LOCALAPPDATA names a regular file, so no folder can be made below it. The message is compared
// only up to the system's reason, which is left open.
TEST_F(ProgramStart, StopsWithStatusOneWhenTheDataFolderCannotBeCreated)
{
    const QString blocker = folder.file(QStringLiteral("not-a-folder"));
    testing::write_file(blocker, "x");
    const StartFailure result = run_with_local_app_data(blocker);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(result.error_output.startsWith(QStringLiteral("Olvane cannot start: the data folder ") + blocker +
                                               QStringLiteral("/Morrowell/Olvane cannot be created: ")))
        << result.error_output.toStdString();
}

TEST_F(ProgramStart, StopsWithStatusOneWhenTheLogCannotBeOpened)
{
    const QString data_folder = folder.file(QStringLiteral("Morrowell/Olvane"));
    ASSERT_TRUE(QDir().mkpath(data_folder));
    // A link to itself where the log file should be: nothing can open it, not even root. (What merely is no
    // regular file, a folder or a FIFO, is moved aside and a new log started.)
    const QString log_file = data_folder + QStringLiteral("/Olvane_Application.log");
    ASSERT_TRUE(QFile::link(log_file, log_file));
    const StartFailure result = run_with_local_app_data(folder.path());
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(result.error_output.startsWith(QStringLiteral("Olvane cannot start: the diagnostic log ") +
                                               data_folder +
                                               QStringLiteral("/Olvane_Application.log cannot be "
                                                              "opened: ")))
        << result.error_output.toStdString();
    EXPECT_FALSE(QFileInfo::exists(data_folder + QStringLiteral("/Olvane_History.db")));
}

// The log can be opened in this case, so the failure is looked for there and not on standard
// error.
TEST_F(ProgramStart, AFailureWhileBuildingTheApplicationIsLoggedAndEndsWithAFailureStatus)
{
    const QString data_folder = folder.file(QStringLiteral("Morrowell/Olvane"));
    // The history cannot be opened, which stops the construction before any listener starts.
    ASSERT_TRUE(QDir().mkpath(data_folder + QStringLiteral("/Olvane_History.db")));
    const StartFailure result = run_with_local_app_data(folder.path());
    EXPECT_EQ(result.exit_code, 1);
    const QString log = QString::fromUtf8(testing::read_file(data_folder + QStringLiteral("/Olvane_Application.log")));
    EXPECT_TRUE(log.contains(QStringLiteral(" | ERROR | MainThread | Fatal application error\n"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("started")));
}

} // namespace
} // namespace olvane
