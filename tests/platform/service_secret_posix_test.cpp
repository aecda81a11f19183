/*
 * Checks the secret a service keeps as a file in a folder: how it is written, read back and
 * removed, which files are refused, and when a credential from the service manager takes its
 * place. The tests work on real files in a temporary folder of their own. They set modes and file
 * types by hand, so that each refusal has a single cause. Reads fill the fixture's secret and
 * error, which stay in place from one call to the next within a test.
 */
#include "platform/service_secret.h"

#include "tests/support/temp_folder.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace olvane {
namespace {

using platform::read_service_secret;
using platform::write_service_secret;

class ServiceSecret : public ::testing::Test
{
protected:
    // The variable belongs to the process, so it would send the next test's reads to a folder that
    // is gone. TearDown runs even after a failed ASSERT.
    void TearDown() override { ::unsetenv("CREDENTIALS_DIRECTORY"); }
    std::string folder_path() const { return folder.path().toStdString(); }
    QString secret_file() const { return folder.file(QStringLiteral("smtp-password")); }
    testing::TempFolder folder;
    std::string secret;
    std::string error;
};

TEST_F(ServiceSecret, IsWrittenForTheOwnerOnlyReadBackAndRemovedWhenEmpty)
{
    ::umask(0);
    // With a umask of 0 nothing is masked out, so the mode 600 found below must come from the
    // writer itself.
    ASSERT_TRUE(write_service_secret(folder_path(), "Secr3t \xc3\xb6", error)) << error;
    ::umask(022);
    struct stat status = {};
    ASSERT_EQ(::stat(secret_file().toLocal8Bit().constData(), &status), 0);
    // The mask drops the file type bits and keeps the permissions.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    ASSERT_TRUE(read_service_secret(folder_path(), secret, error)) << error;
    EXPECT_EQ(secret, "Secr3t \xc3\xb6");
    // No half-way file with a second copy of the secret may stay behind.
    EXPECT_FALSE(QFileInfo::exists(secret_file() + QStringLiteral(".new")));

    ASSERT_TRUE(write_service_secret(folder_path(), "", error)) << error;
    EXPECT_FALSE(QFileInfo::exists(secret_file()));
    // None kept is no failure: the settings may need none.
    ASSERT_TRUE(read_service_secret(folder_path(), secret, error)) << error;
    // The string still held the earlier secret, so this shows that the read clears it.
    EXPECT_EQ(secret, "");
}

TEST_F(ServiceSecret, OneLineEndAnEditorLeftIsNotPartOfIt)
{
    // Exactly one line end goes, as LF or CR LF: "pass\n\n" keeps its first one. Spaces may belong
    // to the password and stay.
    for (const auto& [bytes, expected] : {std::pair<QByteArray, std::string>{"pass\n", "pass"},
                                          {"pass\r\n", "pass"},
                                          {"pass\n\n", "pass\n"},
                                          {" pass ", " pass "}}) {
        testing::write_file(secret_file(), bytes);
        // Without mode 600 the read would be refused before the content mattered.
        ASSERT_TRUE(QFile::setPermissions(secret_file(), QFile::ReadOwner | QFile::WriteOwner));
        ASSERT_TRUE(read_service_secret(folder_path(), secret, error)) << error;
        EXPECT_EQ(secret, expected) << bytes.toStdString();
    }
}

TEST_F(ServiceSecret, WhatOthersCouldReadOrWhatIsNoPlainFileIsRefusedWithTheReason)
{
    testing::write_file(secret_file(), "pass");
    // Owner read and write plus group read is 640, the mode the message must name.
    ASSERT_TRUE(QFile::setPermissions(secret_file(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
    EXPECT_FALSE(read_service_secret(folder_path(), secret, error));
    EXPECT_EQ(error, secret_file().toStdString() + ": readable or writable by others (mode 640; 600 needed)");
    EXPECT_EQ(secret, "");

    ASSERT_TRUE(QFile::remove(secret_file()));
    const QString target = folder.file(QStringLiteral("target"));
    testing::write_file(target, "pass");
    ASSERT_TRUE(QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner));
    // The target is a regular file with mode 600, so the link is the only reason left to refuse
    // it.
    ASSERT_TRUE(QFile::link(target, secret_file()));
    EXPECT_FALSE(read_service_secret(folder_path(), secret, error));
    EXPECT_EQ(error, secret_file().toStdString() + ": a symbolic link, not read");
    // A write replaces the link itself, never the file it names.
    ASSERT_TRUE(write_service_secret(folder_path(), "new", error)) << error;
    EXPECT_EQ(testing::read_file(target), "pass");
    EXPECT_FALSE(QFileInfo(secret_file()).isSymLink());

    ASSERT_TRUE(QFile::remove(secret_file()));
    // Opening a FIFO for reading normally blocks until there is a writer. With none here, the read
    // must return with the reason and not hang the service.
    ASSERT_EQ(::mkfifo(secret_file().toLocal8Bit().constData(), 0600), 0);
    EXPECT_FALSE(read_service_secret(folder_path(), secret, error));
    EXPECT_EQ(error, secret_file().toStdString() + ": not a regular file");
}

TEST_F(ServiceSecret, TheServiceManagersCredentialComesFirst)
{
    testing::TempFolder credentials;
    testing::write_file(credentials.file(QStringLiteral("smtp-password")), "from-systemd\n");
    // Both sources exist with different values, so the result shows which one was used.
    ASSERT_TRUE(write_service_secret(folder_path(), "from-file", error)) << error;
    ::setenv("CREDENTIALS_DIRECTORY", credentials.path().toLocal8Bit().constData(), 1);
    EXPECT_EQ(platform::service_secret_credential(), credentials.file(QStringLiteral("smtp-password")).toStdString());
    ASSERT_TRUE(read_service_secret(folder_path(), secret, error)) << error;
    // The line end is dropped from a credential just as from the file.
    EXPECT_EQ(secret, "from-systemd");
    // A credential folder without this one leaves the file in charge.
    ASSERT_TRUE(QFile::remove(credentials.file(QStringLiteral("smtp-password"))));
    ASSERT_TRUE(read_service_secret(folder_path(), secret, error)) << error;
    EXPECT_EQ(secret, "from-file");
}

} // namespace
} // namespace olvane
