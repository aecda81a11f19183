/*
 * Drives DiskReserve against real files, using lstat, statvfs and inode numbers to check what it
 * leaves on disk. The first two tests work in an ordinary temporary folder: one walks through
 * reserving, reserving again and releasing, the other puts a foreign object at the path. The
 * remaining two share a fixture that mounts an 8 MiB tmpfs, fills it with a filler file and looks
 * at how the reserve behaves when space runs out. Where the mount is refused, those two are
 * skipped, not failed.
 */
#include "platform/disk_reserve.h"

#include "tests/support/temp_folder.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace olvane::platform {
namespace {

constexpr std::uint64_t RESERVE = DiskReserve::DEFAULT_BYTES;

std::string local(const QString& path)
{
    return QFile::encodeName(path).toStdString();
}

// Uses lstat, so a symbolic link is reported as itself and not as its target. A failed lookup
// comes back with st_mode 0, which no existing file has because the type bits are never all zero;
// the tests read 0 as "nothing there".
struct stat status_of(const std::string& path)
{
    struct stat info = {};
    if (::lstat(path.c_str(), &info) != 0)
        info.st_mode = 0;
    return info;
}

TEST(DiskReserve, TakesItsRoomOnceKeepsItAndGivesItBack)
{
    testing::TempFolder folder;
    const DiskReserve reserve(local(folder.file(QStringLiteral("Olvane_History.db.reserve"))));
    EXPECT_FALSE(reserve.held());
    EXPECT_FALSE(reserve.release()) << "nothing to give back yet";
    std::string error;
    ASSERT_TRUE(reserve.reserve(error)) << error;
    const struct stat first = status_of(reserve.path());
    EXPECT_TRUE(reserve.held());
    EXPECT_EQ(std::uint64_t(first.st_size), RESERVE);
    // st_blocks counts units of 512 bytes whatever the file system's own block size. A sparse file
    // would show the full st_size here but too few blocks.
    EXPECT_GE(std::uint64_t(first.st_blocks) * 512, RESERVE) << "allocated, not a sparse file";
    EXPECT_EQ(first.st_mode & 0777, 0600u);

    ASSERT_TRUE(reserve.reserve(error)) << error;
    // The same inode number shows that the second call did not delete and recreate the file.
    EXPECT_EQ(status_of(reserve.path()).st_ino, first.st_ino) << "an existing reserve is kept as it is";
    EXPECT_TRUE(reserve.release());
    EXPECT_FALSE(reserve.held());
    EXPECT_EQ(status_of(reserve.path()).st_mode, 0u);
    EXPECT_FALSE(reserve.release());
}

// Whatever else stands at its path is neither waited on, written, followed nor deleted.
TEST(DiskReserve, LeavesAloneWhatIsNotItsOwnRegularFile)
{
    testing::TempFolder folder;
    const std::string fifo = local(folder.file(QStringLiteral("fifo")));
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string target = local(folder.file(QStringLiteral("elsewhere")));
    testing::write_file(QFile::decodeName(target.c_str()), "kept\n");
    const std::string link = local(folder.file(QStringLiteral("link")));
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    const std::string folder_path = local(folder.file(QStringLiteral("folder")));
    ASSERT_EQ(::mkdir(folder_path.c_str(), 0700), 0);

    for (const std::string& path : {fifo, link, folder_path}) {
        SCOPED_TRACE(path);
        const DiskReserve reserve(path);
        // Taken before the calls so that the type can be compared afterwards; a deleted object
        // would give 0 and a replaced one another type.
        const mode_t kind = status_of(path).st_mode & S_IFMT;
        std::string error;
        EXPECT_FALSE(reserve.reserve(error));
        EXPECT_FALSE(error.empty());
        EXPECT_FALSE(reserve.held());
        EXPECT_FALSE(reserve.release());
        EXPECT_EQ(status_of(path).st_mode & S_IFMT, kind) << "still there as it was";
    }
    EXPECT_EQ(testing::read_file(QFile::decodeName(target.c_str())), QByteArray("kept\n"));
}

// A small file system of its own, so that the disk really fills up; needs the right to mount.
class FullDiskReserve : public ::testing::Test
{
protected:
    void SetUp() override
    {
        disk_ = local(folder_.file(QStringLiteral("disk")));
        ASSERT_EQ(::mkdir(disk_.c_str(), 0700), 0);
        if (::mount("olvane-test", disk_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8m") != 0)
            GTEST_SKIP() << "cannot mount a small tmpfs here (needs root): " << std::strerror(errno);
        mounted_ = true;
    }
    void TearDown() override
    {
        // Runs after a skipped SetUp too, hence the flag. The unmount has to come before folder_
        // is destroyed, since the mount point lies inside that folder.
        if (mounted_)
            ::umount2(disk_.c_str(), MNT_DETACH);
    }

    std::uint64_t free_bytes() const
    {
        struct statvfs info = {};
        return ::statvfs(disk_.c_str(), &info) == 0 ? std::uint64_t(info.f_bavail) * info.f_frsize : 0;
    }
    // Appends `bytes` to the file; how many the disk took.
    static std::uint64_t append(const std::string& path, std::uint64_t bytes)
    {
        // A failed open leaves fd negative, so the loop is passed over and 0 is returned. A full
        // disk ends the loop early, and the total then falls short of the request.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        const std::vector<char> block(64 * 1024, 'j');
        std::uint64_t done = 0;
        while (fd >= 0 && done < bytes) {
            const ssize_t written = ::write(fd, block.data(), std::min<std::uint64_t>(block.size(), bytes - done));
            if (written <= 0)
                break;
            done += std::uint64_t(written);
        }
        if (fd >= 0)
            ::close(fd);
        return done;
    }

    testing::TempFolder folder_;
    std::string disk_;
    bool mounted_ = false;
};

TEST_F(FullDiskReserve, OnAFullDiskTheReleasedRoomTakesWhatMustBeWritten)
{
    const DiskReserve reserve(disk_ + "/Olvane_History.db.reserve");
    std::string error;
    const std::uint64_t before = free_bytes();
    ASSERT_TRUE(reserve.reserve(error)) << error;
    // The subtraction is unsigned and cannot wrap here, because the reserve has just been taken
    // out of that free space.
    EXPECT_LE(free_bytes(), before - RESERVE) << "the room is taken now, not at the first write";

    // Everything else fills the disk.
    append(disk_ + "/filler", 64ull * 1024 * 1024);
    ASSERT_LT(free_bytes(), 64u * 1024);
    const std::string journal = disk_ + "/Olvane_History.db.unsaved";
    EXPECT_LT(append(journal, 1024 * 1024), 1024u * 1024) << "the disk is full";

    ASSERT_TRUE(reserve.release());
    // The failed append above used up what little was left, so these 2 MiB must come from the
    // released room; a default reserve smaller than that would fail here.
    EXPECT_EQ(append(journal, 2 * 1024 * 1024), 2u * 1024 * 1024) << "the released room takes it";
}

TEST_F(FullDiskReserve, WithoutRoomForAllOfItNoPartIsKept)
{
    // Leaves at most half a reserve free on the 8 MiB disk, so the reservation can start but not
    // be completed.
    append(disk_ + "/filler", 8ull * 1024 * 1024 - RESERVE / 2);
    const std::uint64_t before = free_bytes();
    ASSERT_LT(before, RESERVE);
    const DiskReserve reserve(disk_ + "/Olvane_History.db.reserve");
    std::string error;
    EXPECT_FALSE(reserve.reserve(error));
    EXPECT_EQ(error, std::strerror(ENOSPC));
    EXPECT_EQ(status_of(reserve.path()).st_mode, 0u);
    // Equal free space shows that blocks taken before the failure were returned, not just that the
    // name is gone.
    EXPECT_EQ(free_bytes(), before);
}

} // namespace
} // namespace olvane::platform
