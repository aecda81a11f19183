// The history as readers elsewhere see it while the program's writer holds it in WAL mode: another user,
// read-only, in a folder where that user may make nothing. POSIX only (other users, a second process).
#include "history/history_database.h"
#include "history/sqlite_handles.h"

#include "tests/support/child_process.h"
#include "tests/support/history_faults.h"
#include "tests/support/temp_folder.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

namespace olvane {
namespace {

using testing::TempFolder;

EventRecord sample_event(const QString& dialed)
{
    EventRecord event;
    event.received_at = QStringLiteral("2025-03-07 09:15:02 AM");
    event.dialed = dialed;
    event.raw_message = QStringLiteral("Emergency call to ") + dialed;
    return event;
}

QString journal_mode(const QString& path)
{
    const QStringList mode = testing::query_texts(path, "PRAGMA journal_mode");
    return mode.isEmpty() ? QString() : mode.front();
}

bool beside(const QString& path, const char* suffix)
{
    return QFile::exists(path + QLatin1String(suffix));
}

// Another user reads the history (a console of the service, a site's tool): group-readable, in a folder
// where that user can make nothing, opened read-only. Every committed row is seen while the writer has the
// file in WAL mode and after it closed.
TEST(HistoryKeptWriter, AnotherUserReadingReadOnlySeesEveryCommittedRow)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to read as another user";
    TempFolder folder;
    const QString shared = folder.file(QStringLiteral("shared"));
    ASSERT_TRUE(QDir().mkpath(shared));
    const QString path = shared + QStringLiteral("/history.db");
    constexpr gid_t READER_GROUP = 65534;
    constexpr uid_t READER = 65534;
    // As a service would set up its history: the file made first, readable by the group.
    QFile(path).open(QIODevice::WriteOnly);
    ASSERT_EQ(::chown(QFile::encodeName(path).constData(), 0, READER_GROUP), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0640), 0);
    ASSERT_EQ(::chown(QFile::encodeName(shared).constData(), 0, READER_GROUP), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), 0750), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(folder.path()).constData(), 0755), 0);
    const auto read_as_reader = [&] {
        testing::ChildProcess reader(
            testing::fault_helper_path(),
            {QStringLiteral("read"), path, QString::number(READER), QString::number(READER_GROUP)});
        const std::optional<QByteArray> line = reader.read_line(10000);
        return line ? QString::fromUtf8(*line) : QStringLiteral("no answer");
    };
    {
        HistoryDatabase database(path);
        qint64 last = 0;
        for (int k = 0; k < 3; ++k)
            last = database.insert(sample_event(QStringLiteral("911")));
        EXPECT_EQ(read_as_reader(), QStringLiteral("3 %1").arg(last));
        last = database.insert(sample_event(QStringLiteral("912")));
        EXPECT_EQ(read_as_reader(), QStringLiteral("4 %1").arg(last))
            << "a row committed after the reader's first look";
    }
    EXPECT_EQ(read_as_reader(), QStringLiteral("4 4"));
    EXPECT_FALSE(beside(path, "-wal"));

    // Another connection of the program's (an acknowledgement's) is reading as the writer closes: the file
    // stays in WAL mode, with -wal and -shm beside it for such readers, after both closed.
    {
        auto other = std::make_unique<sqlite::Connection>(path, 1000);
        auto read =
            std::make_unique<sqlite::Statement>(*other, "SELECT id FROM emergency_events", QStringLiteral("read"));
        {
            HistoryDatabase database(path);
            database.insert(sample_event(QStringLiteral("913")));
            ASSERT_TRUE(read->step());
        }
        read.reset();
        other.reset();
        // Looked at before anything of ours opens the file again, which would make them anew.
        EXPECT_TRUE(beside(path, "-wal"));
        EXPECT_TRUE(beside(path, "-shm"));
        EXPECT_EQ(read_as_reader(), QStringLiteral("5 5"));
        EXPECT_EQ(journal_mode(path), QStringLiteral("wal"));
    }

    // Killed while writing: what it left beside the file lets the reader in, with every row it returned.
    testing::ChildProcess writer(testing::fault_helper_path(),
                                 {QStringLiteral("insert"), path, QStringLiteral("100000")});
    qint64 returned = 0;
    while (returned < 20)
        if (const std::optional<QByteArray> line = writer.read_line(10000))
            returned = line->toLongLong();
        else
            break;
    writer.kill();
    ASSERT_TRUE(writer.wait(5000).has_value());
    const QStringList seen = read_as_reader().split(QLatin1Char(' '));
    ASSERT_EQ(seen.size(), 2) << seen.join(QLatin1Char(' ')).toStdString();
    EXPECT_GE(seen[1].toLongLong(), returned);
}

} // namespace
} // namespace olvane
