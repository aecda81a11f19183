/*
 * Checks that make_folder_private takes group and other access off a folder and the regular files
 * directly in it, and reports what it changed. The first test fills a folder with files of several
 * modes, a link, a FIFO and a subfolder, runs the function twice and compares its report with the
 * modes on disk. The second covers a folder that does not exist.
 */
#include "platform/private_files.h"

#include "tests/support/temp_folder.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <map>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace olvane {
namespace {

// lstat gives the mode of a link itself, not of its target. 07777 drops the file type and keeps
// the permission and special bits; 0 stands for a failed call and matches no mode expected here.
unsigned int mode_of(const QString& path)
{
    struct stat status
    {
    };
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & 07777 : 0;
}

void make_file(const QString& path, unsigned int mode)
{
    testing::write_file(path, "content\n");
    // chmod sets the exact mode, while the mode at creation depends on the umask. ASSERT_EQ
    // returns from this helper only, so the calling test goes on.
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
}

// A folder as an earlier copy left it: readable by everyone, with a few things that must not be changed.
TEST(PrivateFolder, TakesOthersOffTheFolderAndItsFilesButNotOffWhatLinksOrSubfoldersName)
{
    testing::TempFolder root;
    const QString data = root.file(QStringLiteral("data"));
    const QString outside = root.file(QStringLiteral("outside.txt"));
    ASSERT_TRUE(QDir().mkpath(data + QStringLiteral("/subfolder")));
    ASSERT_EQ(::chmod(QFile::encodeName(data).constData(), 0755), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(data + QStringLiteral("/subfolder")).constData(), 0755), 0);
    make_file(data + QStringLiteral("/Olvane_History.db"), 0644);
    make_file(data + QStringLiteral("/Olvane_Application.log.1"), 0664);
    make_file(data + QStringLiteral("/Olvane_Email_Settings.json"), 0600);
    make_file(data + QStringLiteral("/Olvane_History.db.unsaved"), 0755);
    make_file(outside, 0644);
    ASSERT_TRUE(QFile::link(outside, data + QStringLiteral("/link-to-outside")));
    // Opening a FIFO the plain way can block until its other end is opened, so this entry also
    // shows that the call does not hang on one.
    ASSERT_EQ(::mkfifo(QFile::encodeName(data + QStringLiteral("/a-fifo")).constData(), 0644), 0);

    const platform::PrivateFolderResult result = platform::make_folder_private(data.toStdString());
    EXPECT_TRUE(result.failures.empty()) << (result.failures.empty() ? "" : result.failures.front());
    std::map<std::string, unsigned int> tightened;
    for (const auto& entry : result.tightened)
        tightened[entry.name] = entry.old_mode;
    // The empty name stands for the folder itself. The file that was already 0600 is absent
    // because nothing changed on it. Comparing maps makes the order of the entries irrelevant.
    const std::map<std::string, unsigned int> expected = {{"", 0755},
                                                          {"Olvane_History.db", 0644},
                                                          {"Olvane_Application.log.1", 0664},
                                                          {"Olvane_History.db.unsaved", 0755}};
    EXPECT_EQ(tightened, expected);

    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(data + QStringLiteral("/Olvane_History.db")), 0600u);
    EXPECT_EQ(mode_of(data + QStringLiteral("/Olvane_Application.log.1")), 0600u);
    EXPECT_EQ(mode_of(data + QStringLiteral("/Olvane_Email_Settings.json")), 0600u);
    // 0755 loses the bits of group and others but keeps the owner's execute bit, giving 0700,
    // where 0644 and 0664 give 0600.
    EXPECT_EQ(mode_of(data + QStringLiteral("/Olvane_History.db.unsaved")), 0700u) << "the owner keeps its bits";
    EXPECT_EQ(mode_of(outside), 0644u) << "a link in the folder is not followed";
    EXPECT_EQ(mode_of(data + QStringLiteral("/a-fifo")), 0644u);
    EXPECT_EQ(mode_of(data + QStringLiteral("/subfolder")), 0755u);

    const platform::PrivateFolderResult again = platform::make_folder_private(data.toStdString());
    EXPECT_TRUE(again.tightened.empty()) << "nothing left to change, nothing to report";
    EXPECT_TRUE(again.failures.empty());
}

TEST(PrivateFolder, AFolderThatCannotBeOpenedIsAFailureNotACrash)
{
    testing::TempFolder root;
    const platform::PrivateFolderResult result =
        platform::make_folder_private(root.file(QStringLiteral("missing")).toStdString());
    EXPECT_TRUE(result.tightened.empty());
    ASSERT_EQ(result.failures.size(), 1u);
    // The system's text for ENOENT follows a fixed prefix; the path is not part of the message.
    EXPECT_EQ(result.failures.front(), "data folder: No such file or directory");
}

} // namespace
} // namespace olvane
